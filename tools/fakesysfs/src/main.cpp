// fakesysfs: builds a fake sysfs tree and device-node folder from the command line.
//
//   fakesysfs --sys DIR --dev DIR [--device [--vid HEX] [--pid HEX] [--product TEXT]]
//             --port TTY [--target PATH] [--iface TEXT] [--num N] ...
//             [--plain TTY [--target PATH]]
//   fakesysfs --sys DIR --dev DIR --card MODEM_TARGET AT_TARGET...
//
// Options after --device apply to that device; --target, --iface and --num
// apply to the --port before them.
#include "FakeSysfs.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Returns 2, so main exits with 2 on a bad command line and with 1 only when building the tree
// fails.
static int usage()
{
    std::fprintf(stderr,
                 "usage: fakesysfs --sys DIR --dev DIR [--device [--vid HEX] [--pid HEX] [--product TEXT]]\n"
                 "                 --port TTY [--target PATH] [--iface TEXT] [--num N] ...\n"
                 "       fakesysfs --sys DIR --dev DIR --card MODEM_TARGET AT_TARGET...\n");
    return 2;
}

int main(int argc, char** argv)
{
    std::string sys, dev;
    std::vector<fakesysfs::Device> devices;
    struct Plain {
        std::string tty, target;
    };
    std::vector<Plain> plains;
    // Tells whether a following --target belongs to the last --plain tty instead of the last port.
    bool lastWasPlain = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it; false when the option
        // is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--sys") {
            if (!value(sys)) return usage();
        } else if (a == "--dev") {
            if (!value(dev)) return usage();
        } else if (a == "--card") {
            // The card takes the arguments up to the next one starting with "--"; the first is the
            // modem target and the rest are AT targets, so "--card /dev/pts/7 /dev/pts/8" makes
            // ttyUSB0 and ttyUSB1. At least the modem target is required.
            std::vector<std::string> rest;
            while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) rest.push_back(argv[++i]);
            if (rest.empty()) return usage();
            std::string modem = rest.front();
            rest.erase(rest.begin());
            devices.push_back(fakesysfs::cardDevice(modem, rest));
        } else if (a == "--device") {
            devices.emplace_back();
            devices.back().ports.clear();
        } else if (a == "--vid" || a == "--pid" || a == "--product") {
            if (!value(v)) return usage();
            // Without a preceding --device these options create a device with the defaults; they
            // always set the last device.
            if (devices.empty()) devices.emplace_back();
            auto& d = devices.back();
            (a == "--vid" ? d.vendorId : a == "--pid" ? d.productId : d.product) = v;
        } else if (a == "--port") {
            if (!value(v)) return usage();
            if (devices.empty()) devices.emplace_back();
            fakesysfs::Port p;
            p.tty = v;
            // The interface number defaults to the count of ports already on the device, so --port
            // A --port B gives 0 and 1 unless --num changes it.
            p.interfaceNumber = static_cast<int>(devices.back().ports.size());
            devices.back().ports.push_back(p);
            // Clearing the flag sends a later --target to this port again, even after an earlier
            // --plain.
            lastWasPlain = false;
        } else if (a == "--plain") {
            if (!value(v)) return usage();
            // A plain tty starts without target, so it gets no node unless --target follows.
            plains.push_back({v, ""});
            lastWasPlain = true;
        } else if (a == "--target" || a == "--iface" || a == "--num") {
            if (!value(v)) return usage();
            // After --plain only --target goes to the plain tty; --iface and --num still go to the
            // last port.
            if (lastWasPlain && a == "--target") {
                plains.back().target = v;
                continue;
            }
            // Usage error when no port exists yet to take the value.
            if (devices.empty() || devices.back().ports.empty()) return usage();
            // --num is read with atoi, so text that is not a number gives interface 0.
            auto& p = devices.back().ports.back();
            if (a == "--target")
                p.target = v;
            else if (a == "--iface")
                p.interface = v;
            else
                p.interfaceNumber = std::atoi(v.c_str());
        } else {
            return usage();
        }
    }
    // Both roots are checked only after all options are read; an empty device list still lets
    // build() make the empty class, bus and dev folders.
    if (sys.empty() || dev.empty()) return usage();
    std::string error;
    if (!fakesysfs::build(sys, dev, devices, &error)) {
        std::fprintf(stderr, "fakesysfs: %s\n", error.c_str());
        return 1;
    }
    // Plain ttys are added only after every device has been built, each with the fixed minor 64.
    for (const auto& p : plains) {
        if (!fakesysfs::addPlainTty(sys, dev, p.tty, p.target, &error)) {
            std::fprintf(stderr, "fakesysfs: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
