#pragma once

// What the viewer needs from the operating system beyond the standard
// library and Asio. One file implements it for POSIX, one for Windows.

#include <cstddef>
#include <string>

// Fills bytes from the system's random source; false when it gave none.
bool systemRandomBytes(unsigned char* bytes, std::size_t count);

// Makes the memory of large buffers go back to the system when they are
// freed. Otherwise each thread's heap would keep the largest buffers it ever
// had (glibc raises its threshold for mapping them with every one freed),
// and the memory of a server with many threads would grow with them.
void returnLargeBuffers();

// Opens the address in the default browser, in the background. Best
// effort: a system without a browser is no failure.
void openInBrowser(const std::string& address);
