// The card's udev rule, read and applied by the real udev (udevadm test) to a
// fake sysfs tree laid out like the card's, in a mount namespace of its own
// where /sys is that tree and the rule is the only one udev finds.
#include "DistTestSupport.h"
#include "FakeSysfs.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <map>
#include <sstream>

using namespace disttest;

namespace {

const fs::path kRule = fs::path(KOVRA_SOURCE_DIR) / "dist" / KOVRA_UDEV_RULE;

// The namespace: the tree as /sys, empty /run and /dev, the rule folders
// emptied but for /etc/udev/rules.d, which holds only `rules`. Then `command`
// runs there, with `arg` as "$1".
std::vector<std::string> InNamespace(const fs::path& sys, const fs::path& rules, const std::string& command,
                                     const std::string& arg = {})
{
    std::vector<std::string> argv = {"unshare", "--mount"};
    if (::getuid() != 0) argv.push_back("--map-root-user");
    const std::string script =
        "set -e\n"
        "mount --bind \"$1\" /sys\n"
        "mount -t tmpfs tmpfs /run\n"
        "mount -t tmpfs tmpfs /dev\n"
        "for d in /usr/lib/udev/rules.d /lib/udev/rules.d /usr/local/lib/udev/rules.d; do\n"
        "  if [ -d \"$d\" ]; then mount -t tmpfs tmpfs \"$d\"; fi\n"
        "done\n"
        "mount --bind \"$2\" /etc/udev/rules.d\n"
        "shift 2\n"
        "exec " +
        command + "\n";
    argv.insert(argv.end(), {"sh", "-c", script, "sh", sys.string(), rules.string(), arg});
    return argv;
}

class UdevRuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram("udevadm") || !HaveProgram("unshare"))
            GTEST_SKIP() << "no udevadm or unshare here (scripts/install-deps.sh installs udev)";
        if (!fs::is_directory("/etc/udev/rules.d")) GTEST_SKIP() << "no /etc/udev/rules.d to stand the rule in";
        ASSERT_FALSE(tmp_.path.empty());
        sys_ = tmp_.path / "sys";
        rules_ = tmp_.path / "rules";
        fs::create_directories(rules_);
        fs::copy_file(kRule, rules_ / KOVRA_UDEV_RULE);
        fs::create_directories(sys_);
        Result probe = RunProgram(InNamespace(sys_, rules_, "true"));
        if (probe.status != 0) GTEST_SKIP() << "no mount namespace here: " << probe.output;
    }

    // udevadm test on one device: its properties, and the whole output in *log.
    // `sys` is the tree (the fake one unless given) that stands as /sys.
    std::map<std::string, std::string> Apply(const fs::path& device, std::string* log, fs::path sys = {})
    {
        if (sys.empty()) sys = sys_;
        const std::string devpath = "/" + fs::relative(fs::canonical(device), fs::canonical(sys)).string();
        // The tree is not sysfs itself: udev is told not to insist.
        Result r = RunProgram(InNamespace(sys, rules_, "udevadm test --action=add \"$1\"", devpath),
                              {"SYSTEMD_DEVICE_VERIFY_SYSFS=0", "SYSTEMD_LOG_LEVEL=debug"});
        *log = r.output;
        EXPECT_EQ(r.status, 0) << r.output;
        std::map<std::string, std::string> props;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            auto eq = line.find('=');
            if (eq != std::string::npos && eq > 0 &&
                line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == eq)
                props[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return props;
    }

    TempDir tmp_;
    fs::path sys_, rules_;
};

TEST_F(UdevRuleTest, ModemManagerKeepsOffTheCardAndTheSeatUserOpensItsPorts)
{
    fakesysfs::Device card = fakesysfs::cardDevice("", {"", ""});
    card.busPath = "1-2";
    fakesysfs::Device cdMode;  // the card as it first shows itself
    cdMode.productId = "0700";
    cdMode.busPath = "1-3";
    fakesysfs::Device otherModem;
    otherModem.vendorId = "12d1";
    otherModem.productId = "1001";
    otherModem.product = "HUAWEI Mobile";
    otherModem.busPath = "1-4";
    otherModem.ports = {{"ttyUSB7", "", "HUAWEI Mobile", 0}};
    fakesysfs::Device otherProduct;  // the same maker's, not the card
    otherProduct.productId = "0001";
    otherProduct.busPath = "1-5";
    otherProduct.ports = {{"ttyUSB8", "", "Tolvex Serial", 0}};
    std::string error;
    ASSERT_TRUE(fakesysfs::build(sys_, tmp_.path / "dev", {card, cdMode, otherModem, otherProduct}, &error)) << error;
    const fs::path usb = sys_ / "bus/usb/devices";

    struct Case {
        const char* what;
        fs::path device;
        bool ignoredByModemManager;
        bool openToTheSeatUser;
    };
    const Case cases[] = {
        {"the card's modem port", sys_ / "class/tty/ttyUSB0", true, true},
        {"the card's AT port", sys_ / "class/tty/ttyUSB2", true, true},
        {"the card's USB device", usb / "1-2", true, false},
        {"the card in its CD mode", usb / "1-3", true, false},
        {"another maker's modem port", sys_ / "class/tty/ttyUSB7", false, false},
        {"another product of the card's maker", sys_ / "class/tty/ttyUSB8", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string log;
        auto props = Apply(c.device, &log);
        ASSERT_NE(log.find("Reading rules file: /etc/udev/rules.d/" KOVRA_UDEV_RULE), std::string::npos) << log;
        // udev names the file and line of everything it cannot take.
        EXPECT_EQ(log.find("/etc/udev/rules.d/" KOVRA_UDEV_RULE ":"), std::string::npos) << log;
        EXPECT_EQ(props["ID_MM_DEVICE_IGNORE"] == "1", c.ignoredByModemManager) << log;
        if (c.openToTheSeatUser) {
            EXPECT_NE(props["TAGS"].find(":uaccess:"), std::string::npos) << log;
        }
        if (!c.ignoredByModemManager) {
            EXPECT_EQ(props["TAGS"].find(":uaccess:"), std::string::npos) << log;
        }
    }
}

// The machine's own sysfs: a tty that is no USB port (a virtual console) is
// read through the rule's parent matches without complaint and left alone.
TEST_F(UdevRuleTest, TheMachinesOwnConsoleIsLeftAlone)
{
    fs::path tty;
    for (int n = 1; n < 64 && tty.empty(); ++n) {
        const fs::path p = "/sys/class/tty/tty" + std::to_string(n);
        if (fs::exists(p / "uevent")) tty = p;
    }
    if (tty.empty()) GTEST_SKIP() << "no virtual console in /sys/class/tty";
    std::string log;
    auto props = Apply(tty, &log, "/sys");
    ASSERT_NE(log.find("Reading rules file: /etc/udev/rules.d/" KOVRA_UDEV_RULE), std::string::npos) << log;
    EXPECT_EQ(log.find("/etc/udev/rules.d/" KOVRA_UDEV_RULE ":"), std::string::npos) << log;
    EXPECT_EQ(props["SUBSYSTEM"], "tty") << log;
    EXPECT_EQ(props.count("ID_MM_DEVICE_IGNORE"), 0u) << log;
    EXPECT_EQ(props["TAGS"].find(":uaccess:"), std::string::npos) << log;
}

// udev 253 and later check a rules file by themselves.
TEST_F(UdevRuleTest, UdevadmVerifyAcceptsTheRule)
{
    if (RunProgram({"udevadm", "verify", "--help"}).status != 0)
        GTEST_SKIP() << "this udevadm has no verify (udev 253 and later)";
    Result r = RunProgram({"udevadm", "verify", "--resolve-names=never", kRule.string()});
    EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
