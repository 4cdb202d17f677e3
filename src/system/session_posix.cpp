#include "system/system.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

bool systemRandomBytes(unsigned char* bytes, std::size_t count)
{
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = getrandom(bytes + got, count - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void returnLargeBuffers()
{
#ifdef __GLIBC__
    // A fixed threshold: every buffer from 256 KiB up is mapped on its own.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

bool operator==(const FileIdentity& a, const FileIdentity& b)
{
    return a.device == b.device && a.index == b.index && a.modified == b.modified && a.changed == b.changed &&
           a.size == b.size;
}

ReadOnlyFile::~ReadOnlyFile()
{
    if (handle_ >= 0)
        close(static_cast<int>(handle_));
}

std::int64_t ReadOnlyFile::readAt(std::uint64_t offset, char* into, std::size_t count) const
{
    for (;;) {
        const ssize_t n = pread(static_cast<int>(handle_), into, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

FileOpening openReadOnly(const std::string& name, std::shared_ptr<ReadOnlyFile>& file, FileIdentity& identity)
{
    // Without O_NONBLOCK, opening a named pipe would wait for a writer.
    int descriptor = -1;
    do {
        descriptor = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return FileOpening::failed;
    auto opened = std::make_shared<ReadOnlyFile>(descriptor);
    struct stat status {};
    if (fstat(descriptor, &status) != 0)
        return FileOpening::failed;
    if (!S_ISREG(status.st_mode))
        return FileOpening::notRegular;
    identity.device = static_cast<std::uint64_t>(status.st_dev);
    identity.index = static_cast<std::uint64_t>(status.st_ino);
    identity.modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    identity.changed = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    identity.size = static_cast<std::uint64_t>(status.st_size);
    file = std::move(opened);
    return FileOpening::opened;
}

namespace {

bool writeAll(int descriptor, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(descriptor, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string openInBrowser(const std::string& address)
{
    // A folder that only this user can enter (mkdtemp makes it 0700), and
    // in it a file that only this user can read: another user of the
    // computer sees neither the token nor the file's contents.
    const char* temporary = std::getenv("TMPDIR");
    std::string folder = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                         "/citsconv-view-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr)
        return "";
    const std::string path = folder + "/open.html";
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        rmdir(folder.c_str());
        return "";
    }
    const std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">\n"
        "<title>citsconv-view</title></head>\n"
        "<body><p><a href=\"" + address + "\">Open citsconv-view</a></p></body></html>\n";
    const bool written = writeAll(descriptor, page);
    if (close(descriptor) != 0 || !written) {
        removeBrowserFile(path);
        return "";
    }

    // xdg-open goes by the desktop's choice of browser; its messages (no
    // browser, no display) would only confuse the one line this program
    // prints, so they go nowhere. Children are not waited for: the kernel
    // reaps them, as SIGCHLD is ignored here (and set back to its default
    // in the child, whose own children are its business).
    std::signal(SIGCHLD, SIG_IGN);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return path;
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return path;
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    std::string argument = path;
    char* arguments[] = {program.data(), argument.data(), nullptr};
    pid_t child = 0;
    posix_spawnp(&child, "xdg-open", &actions, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return path;
}

void removeBrowserFile(const std::string& path)
{
    if (path.empty())
        return;
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
}
