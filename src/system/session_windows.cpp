// rand_s is declared only where this is defined before the first header.
#define _CRT_RAND_S
#include "system/system.hpp"

#include <cstdlib>
#include <windows.h>
#include <shellapi.h>

bool systemRandomBytes(unsigned char* bytes, std::size_t count)
{
    // rand_s draws from the system's cryptographic generator.
    for (std::size_t i = 0; i < count; ++i) {
        unsigned int value = 0;
        if (rand_s(&value) != 0)
            return false;
        bytes[i] = static_cast<unsigned char>(value & 0xFF);
    }
    return true;
}

void returnLargeBuffers()
{
    // The Windows heap gives large blocks back by itself.
}

bool operator==(const FileIdentity& a, const FileIdentity& b)
{
    return a.device == b.device && a.index == b.index && a.modified == b.modified && a.changed == b.changed &&
           a.size == b.size;
}

ReadOnlyFile::~ReadOnlyFile()
{
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::int64_t ReadOnlyFile::readAt(std::uint64_t offset, char* into, std::size_t count) const
{
    // A synchronous read at the position given in the OVERLAPPED structure:
    // readers on other threads do not move each other's position.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD wanted = count > 0x40000000U ? 0x40000000U : static_cast<DWORD>(count);
    DWORD read = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), into, wanted, &read, &at))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<std::int64_t>(read);
}

FileOpening openReadOnly(const std::string& name, std::shared_ptr<ReadOnlyFile>& file, FileIdentity& identity)
{
    // Others may go on writing, replacing or removing the file meanwhile, as
    // a running measurement does. FILE_FLAG_BACKUP_SEMANTICS opens a folder
    // too, so that it is told apart from a missing file.
    const HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return FileOpening::failed;
    auto opened = std::make_shared<ReadOnlyFile>(reinterpret_cast<std::intptr_t>(handle));
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return FileOpening::notRegular;
    if (!GetFileInformationByHandle(handle, &information))
        return FileOpening::failed;
    if (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
        return FileOpening::notRegular;
    identity.device = information.dwVolumeSerialNumber;
    identity.index = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    identity.modified = static_cast<std::int64_t>((std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32) |
                                                  information.ftLastWriteTime.dwLowDateTime);
    identity.changed = 0;
    identity.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    file = std::move(opened);
    return FileOpening::opened;
}

namespace {

std::string narrow(const std::wstring& text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return "";
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

std::wstring widen(const std::string& text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 0)
        return L"";
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], size);
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

}  // namespace

std::string openInBrowser(const std::string& address)
{
    // The user's temporary folder is the user's own; the file gets a name
    // that no one can guess beforehand, and is made new (CREATE_NEW).
    wchar_t folder[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH)
        return "";
    unsigned char random[8];
    if (!systemRandomBytes(random, sizeof random))
        return "";
    std::wstring name = folder;
    name += L"citsconv-view-";
    static const wchar_t digits[] = L"0123456789abcdef";
    for (unsigned char value : random) {
        name += digits[value >> 4];
        name += digits[value & 15];
    }
    name += L".html";
    const HANDLE handle =
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return "";
    const std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">\n"
        "<title>citsconv-view</title></head>\n"
        "<body><p><a href=\"" + address + "\">Open citsconv-view</a></p></body></html>\n";
    DWORD written = 0;
    const BOOL wrote = WriteFile(handle, page.data(), static_cast<DWORD>(page.size()), &written, nullptr);
    CloseHandle(handle);
    if (!wrote || written != page.size()) {
        DeleteFileW(name.c_str());
        return "";
    }
    ShellExecuteW(nullptr, L"open", name.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return narrow(name);
}

void removeBrowserFile(const std::string& path)
{
    if (!path.empty())
        DeleteFileW(widen(path).c_str());
}
