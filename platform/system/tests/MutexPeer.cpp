// Peer process for the system tests.
//   hold <name>             creates the named mutex, prints HELD or EXISTS, waits for end of input
//   args <file> <arg>...    writes its arguments to the file, NUL-terminated, and exits with 7
#include "NamedMutex.h"

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "hold") == 0) {
        kovra::sys::NamedMutex mutex(argv[2]);
        std::printf("%s\n", mutex.held() ? "HELD" : (mutex.alreadyExists() ? "EXISTS" : "FAILED"));
        std::fflush(stdout);
        char buffer[64];
        while (read(0, buffer, sizeof(buffer)) > 0) {
        }
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "args") == 0) {
        FILE* f = std::fopen(argv[2], "wb");
        if (!f) return 1;
        for (int i = 3; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, f);
        std::fclose(f);
        return 7;
    }
    return 2;
}
