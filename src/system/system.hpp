#pragma once

// The operating system beneath every program, for POSIX and for Windows,
// in what the standard library does not offer. Two parts, each in a file
// of its own per system, so that a program links only what it uses:
//
// - files (files_*.cpp, unfinished.cpp): products written safely, with
//   exclusive creation, positioned writes, a flush to the storage device, a
//   move that replaces its target in one step, and the removal of unfinished
//   files when the process is interrupted;
// - session (session_*.cpp): what a serving program needs beyond Asio, files
//   read by several threads at once and known by their identity, random
//   bytes, memory given back, and the browser.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using FileHandle = std::intptr_t;
constexpr FileHandle noFile = -1;

// Whether a product may be written under name: true when nothing is there
// or an existing file can be opened for writing; false for a directory, a
// read-only file, or a name that cannot be looked at.
bool mayReplaceFile(const std::string& name);

// Creates name as a new, empty file, failing if anything has that name
// already (then taken is true). Returns noFile on failure.
FileHandle createNewFile(const std::string& name, bool& taken);

// Gives file the permissions of the existing file model, if there is one,
// so a replaced file keeps them. Best effort: nothing is reported.
void copyPermissions(FileHandle file, const std::string& model);

// Writes all size bytes at offset; false after a failed or short write.
bool writeFileAt(FileHandle file, const char* data, std::size_t size, std::uint64_t offset);

// Flushes the file's data to the storage device.
bool syncFile(FileHandle file);

bool closeFile(FileHandle file);

// Moves from onto to, replacing an existing file of that name in one step.
bool replaceFile(const std::string& from, const std::string& to);

bool removeFile(const std::string& name);

unsigned long currentProcessId();

// Unfinished files that an interrupt (SIGINT, SIGTERM and SIGHUP; on
// Windows Ctrl-C, Ctrl-Break and closing the console) removes before the
// process ends the default way. Interrupts are held back between
// holdInterrupts and releaseInterrupts, so a file is never created without
// being listed, nor moved into place while still listed. The handlers are
// installed with the first call; signals that were ignored stay ignored.
void holdInterrupts();
void releaseInterrupts();

// Lists a file for removal on interrupt; returns its slot, or -1 when the
// list is full or the name too long. Call with interrupts held.
int listUnfinished(const std::string& name);

// Takes a file off the list. Call with interrupts held.
void unlistUnfinished(int slot);

// Calls remove with the name of every listed file; safe in a signal
// handler when remove is.
void removeUnfinished(void (*remove)(const char* name));

// --- session ---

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
