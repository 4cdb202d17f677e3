#pragma once

// What the viewer needs from the operating system beyond the standard
// library and Asio. One file implements it for POSIX, one for Windows.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Fills bytes from the system's random source; false when it gave none.
bool systemRandomBytes(unsigned char* bytes, std::size_t count);

// Makes the memory of large buffers go back to the system when they are
// freed. Otherwise each thread's heap would keep the largest buffers it ever
// had (glibc raises its threshold for mapping them with every one freed),
// and the memory of a server with many threads would grow with them.
void returnLargeBuffers();

// Which file a name led to and how it stood: the file itself (device and
// inode; volume serial number and file index), when its contents and its
// status last changed, and its size. A file written anew, replaced by
// another or moved over gives another identity even at the same size.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    std::int64_t modified = 0;  // nanoseconds (POSIX), 100 ns ticks (Windows)
    std::int64_t changed = 0;   // status change, where the system keeps one
    std::uint64_t size = 0;
};

bool operator==(const FileIdentity& a, const FileIdentity& b);
inline bool operator!=(const FileIdentity& a, const FileIdentity& b)
{
    return !(a == b);
}

// A file open for reading at any position, by several threads at once.
class ReadOnlyFile {
public:
    // Takes over an open descriptor or HANDLE, closed with the object.
    explicit ReadOnlyFile(std::intptr_t handle) : handle_(handle) {}
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    // Reads up to `count` bytes at `offset`: the bytes read, 0 at the end
    // of the file, -1 when the read failed.
    std::int64_t readAt(std::uint64_t offset, char* into, std::size_t count) const;

private:
    std::intptr_t handle_;
};

enum class FileOpening { opened, failed, notRegular };

// Opens the file `name` for reading and tells its identity. Anything but a
// regular file (a folder, a named pipe, a device) is refused as notRegular
// without waiting for it: a named pipe is opened without blocking and
// closed again.
FileOpening openReadOnly(const std::string& name, std::shared_ptr<ReadOnlyFile>& file, FileIdentity& identity);

// Writes a page that leads the browser to `address` into a new file that
// only this user can read (in a private folder of its own on POSIX, in the
// user's temporary folder on Windows) and opens that file in the default
// browser, in the background: the address with its token appears on no
// command line. Returns the file's path, to be removed with
// removeBrowserFile; empty when it could not be written. Best effort: a
// system without a browser is no failure.
std::string openInBrowser(const std::string& address);

// Removes the file (and its folder) that openInBrowser wrote.
void removeBrowserFile(const std::string& path);
