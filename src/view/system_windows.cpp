// rand_s is declared only where this is defined before the first header.
#define _CRT_RAND_S
#include "view/system.hpp"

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

void openInBrowser(const std::string& address)
{
    ShellExecuteA(nullptr, "open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}
