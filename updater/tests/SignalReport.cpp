// A stand-in for a helper program that tells how it was started: appends the
// lines SigBlk and SigIgn of its /proc/self/status to the file named by
// KOVRA_SIGNAL_REPORT. Then, when KOVRA_SIGNAL_THEN holds "NAME=PROGRAM" and
// NAME is the name it was started as, it runs PROGRAM with its own
// arguments; otherwise it ends with 0.
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int, char** argv)
{
    if (const char* report = std::getenv("KOVRA_SIGNAL_REPORT")) {
        std::ifstream status("/proc/self/status");
        std::ofstream out(report, std::ios::app);
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out << line << '\n';
    }
    const char* then = std::getenv("KOVRA_SIGNAL_THEN");
    const char* slash = std::strrchr(argv[0], '/');
    const std::string name = std::string(slash ? slash + 1 : argv[0]) + "=";
    if (then && std::strncmp(then, name.c_str(), name.size()) == 0) {
        const char* program = then + name.size();
        argv[0] = const_cast<char*>(program);
        ::execv(program, argv);
        return 127;
    }
    return 0;
}
