/*
 * Tests the fake tree by reading it back as a port search would: resolve a class link, then climb
 * to the first folder holding an interface or USB device file and read its one-line attributes.
 * Each test gets a folder named after the process id below the test temp folder, wiped before and
 * after. The tests cover the card's ports and subsystem links, a CD-ROM below one device and
 * device removal, a plain tty beside a USB one with a rebuild, a failing root, and, when
 * FAKESYSFS_BINARY is defined, the command-line tool run in a child process.
 */
#include "FakeSysfs.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Returns the first line without its newline, matching the newline writeFile adds; a missing file
// gives an empty string.
std::string readLine(const fs::path& p)
{
    std::ifstream f(p);
    std::string s;
    std::getline(f, s);
    return s;
}

// Walks up from a tty's real folder to the first folder holding `file`, as
// the port search does.
fs::path ancestorWith(const fs::path& start, const std::string& file)
{
    // The loop ends once only the root is left, so a path without such an ancestor gives an empty
    // path.
    for (fs::path p = start; p.has_relative_path(); p = p.parent_path())
        if (fs::exists(p / file)) return p;
    return {};
}

class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pid keeps concurrent test processes apart; the folder is wiped first so a leftover
        // from an earlier run with the same pid cannot make a test pass. sys and dev are not
        // created here, so build() must make them.
        root = fs::path(::testing::TempDir()) / ("fakesysfs_" + std::to_string(::getpid()));
        fs::remove_all(root);
        sys = root / "sys";
        dev = root / "dev";
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root, sys, dev;
};

TEST_F(FakeSysfs, CardTreeHasInterfaceAndDeviceAncestors)
{
    std::string error;
    ASSERT_TRUE(
        fakesysfs::build(sys, dev, {fakesysfs::cardDevice("/dev/pts/90", {"/dev/pts/91", "/dev/pts/92"})}, &error))
        << error;
    struct Expect {
        const char* tty;
        const char* target;
        const char* interface;
        const char* number;
    };
    const Expect cases[] = {
        {"ttyUSB0", "/dev/pts/90", "TolvexMobile Wireless Device", "00"},
        {"ttyUSB1", "/dev/pts/91", "Tolvex Mobile Qel8820 VCOM", "01"},
        {"ttyUSB2", "/dev/pts/92", "Tolvex Mobile Qel8820 VCOM", "02"},
    };
    for (const auto& e : cases) {
        fs::path link = sys / "class/tty" / e.tty;
        ASSERT_TRUE(fs::is_symlink(link)) << e.tty;
        EXPECT_TRUE(fs::read_symlink(link).is_relative()) << e.tty;
        // canonical follows the class link to the tty's real folder, from which the climbs below
        // start.
        fs::path real = fs::canonical(link);
        EXPECT_EQ(real.filename(), e.tty);
        fs::path iface = ancestorWith(real, "bInterfaceNumber");
        ASSERT_FALSE(iface.empty()) << e.tty;
        EXPECT_EQ(readLine(iface / "interface"), e.interface);
        EXPECT_EQ(readLine(iface / "bInterfaceNumber"), e.number);
        fs::path usb = ancestorWith(real, "idVendor");
        // The interface folder must sit directly below the device folder.
        ASSERT_EQ(usb, iface.parent_path()) << e.tty;
        EXPECT_EQ(readLine(usb / "idVendor"), "2f12");
        EXPECT_EQ(readLine(usb / "idProduct"), "0710");
        EXPECT_EQ(readLine(usb / "product"), "TolvexMobile Wireless Device");
        EXPECT_EQ(fs::read_symlink(dev / e.tty), e.target);
        // The device link resolves to the port folder, which carries the tty's name.
        EXPECT_EQ(fs::canonical(real / "device").filename(), e.tty);
        // Each device's subsystem, as udev reads it (the link's last name).
        for (const auto& [dir, subsystem] :
             {std::pair{real, "tty"}, std::pair{real.parent_path().parent_path(), "usb-serial"},
              std::pair{iface, "usb"}, std::pair{usb, "usb"}}) {
            // real's grandparent is the port folder (real is <port>/tty/<tty>), the one linked to
            // usb-serial.
            ASSERT_TRUE(fs::is_symlink(dir / "subsystem")) << dir;
            EXPECT_TRUE(fs::read_symlink(dir / "subsystem").is_relative()) << dir;
            EXPECT_EQ(fs::canonical(dir / "subsystem").filename(), subsystem) << dir;
        }
    }
}

TEST_F(FakeSysfs, CdromBelowTheCardAndUnplugging)
{
    std::string error;
    fakesysfs::Device cd;
    cd.productId = "0700";
    cd.busPath = "1-3";
    // Empty targets: the card's two ttys get class links but no nodes in dev.
    fakesysfs::Device ports = fakesysfs::cardDevice("", {""});
    ports.busPath = "1-2";
    ASSERT_TRUE(fakesysfs::build(sys, dev, {cd, ports}, &error)) << error;
    ASSERT_TRUE(fakesysfs::writeIsoImage((root / "cd.iso").string(), "TolvexMobile CD", &error)) << error;
    ASSERT_TRUE(fakesysfs::addCdrom(sys, dev, "1-3", "sr0", (root / "cd.iso").string(), 0, &error)) << error;
    // No folder for 9-9 exists, so addCdrom refuses it.
    EXPECT_FALSE(fakesysfs::addCdrom(sys, dev, "9-9", "sr1", (root / "cd.iso").string(), 0, &error));

    fs::path block = fs::canonical(sys / "class/block/sr0");
    // block/device resolves to the SCSI folder that holds type.
    EXPECT_EQ(readLine(block / "device/type"), "5");
    // Climbing from the block folder reaches the cd device 1-3, not the ports device.
    EXPECT_EQ(readLine(ancestorWith(block, "idProduct") / "idProduct"), "0700");
    // The volume descriptor at 32768: type 1, "CD001", the label at 40 padded with blanks.
    std::ifstream image(dev / "sr0", std::ios::binary);
    std::string pvd(2048, '\0');
    // Read through the dev/sr0 link, so this also checks that the node points at the image.
    image.seekg(16 * 2048);
    image.read(pvd.data(), 2048);
    EXPECT_EQ(pvd[0], 1);
    EXPECT_EQ(pvd.substr(1, 5), "CD001");
    // 15 characters of label plus 17 blanks fill the 32-byte field.
    EXPECT_EQ(pvd.substr(40, 32), "TolvexMobile CD                 ");

    // Removing 1-3 must drop only the links into it.
    ASSERT_TRUE(fakesysfs::removeDevice(sys, dev, "1-3", &error)) << error;
    EXPECT_FALSE(fs::is_symlink(sys / "class/block/sr0"));
    EXPECT_FALSE(fs::is_symlink(dev / "sr0"));
    EXPECT_FALSE(fs::is_symlink(sys / "bus/usb/devices/1-3"));
    // The other device stays.
    EXPECT_TRUE(fs::is_symlink(sys / "class/tty/ttyUSB0"));
    // The card's ttys go with 1-2; they never had nodes, so only their class links are checked.
    ASSERT_TRUE(fakesysfs::removeDevice(sys, dev, "1-2", &error)) << error;
    EXPECT_FALSE(fs::is_symlink(sys / "class/tty/ttyUSB0"));
    EXPECT_FALSE(fs::is_symlink(sys / "class/tty/ttyUSB1"));
}

TEST_F(FakeSysfs, PlainTtyHasNoUsbAncestorAndRebuildReplacesLinks)
{
    std::string error;
    fakesysfs::Device d;
    d.vendorId = "1234";
    d.productId = "abcd";
    d.product = "Other";
    // Interface number 3 with an empty interface string.
    d.ports = {{"ttyACM0", "/dev/pts/5", "", 3}};
    ASSERT_TRUE(fakesysfs::build(sys, dev, {d}, &error)) << error;
    ASSERT_TRUE(fakesysfs::addPlainTty(sys, dev, "ttyS0", "/dev/pts/6", &error)) << error;
    fs::path plain = fs::canonical(sys / "class/tty/ttyS0");
    // Nothing above the platform tty holds bInterfaceNumber.
    EXPECT_TRUE(ancestorWith(plain, "bInterfaceNumber").empty());
    fs::path acm = fs::canonical(sys / "class/tty/ttyACM0");
    fs::path iface = ancestorWith(acm, "bInterfaceNumber");
    EXPECT_EQ(readLine(iface / "bInterfaceNumber"), "03");
    EXPECT_FALSE(fs::exists(iface / "interface")) << "no interface string: the product name is the description";

    d.ports[0].target = "/dev/pts/7";
    // A second build over the same tree replaces the node link instead of failing on the existing
    // one.
    ASSERT_TRUE(fakesysfs::build(sys, dev, {d}, &error)) << error;
    EXPECT_EQ(fs::read_symlink(dev / "ttyACM0"), "/dev/pts/7");
}

TEST_F(FakeSysfs, UnwritableRootIsReported)
{
    std::string error;
    // A regular file where the sys root's parent should be makes folder creation fail.
    std::ofstream(root.string() + ".file") << "x";
    EXPECT_FALSE(fakesysfs::build(root.string() + ".file/sys", dev, {}, &error));
    EXPECT_FALSE(error.empty());
    fs::remove(root.string() + ".file");
}

#ifdef FAKESYSFS_BINARY
int runTool(std::vector<std::string> args)
{
    args.insert(args.begin(), FAKESYSFS_BINARY);
    std::vector<char*> argv;
    // args is taken by value, so its strings can lend non-const char pointers to argv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // argv[0] is the binary path; the exit status is returned, or -1 when spawning fails or the
    // child does not exit normally.
    if (posix_spawn(&pid, FAKESYSFS_BINARY, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FakeSysfs, CommandLineBuildsDevicesPortsAndPlainTtys)
{
    // --num 2 overrides the first port's default 0, and the --target after --plain goes to ttyS0.
    ASSERT_EQ(
        runTool({"--sys", sys.string(), "--dev",       dev.string(), "--device", "--vid",    "12d1",       "--pid",
                 "1001",  "--product",  "Other Modem", "--port",     "ttyACM0",  "--target", "/dev/pts/3", "--iface",
                 "Modem", "--num",      "2",           "--plain",    "ttyS0",    "--target", "/dev/pts/4"}),
        0);
    fs::path acm = fs::canonical(sys / "class/tty/ttyACM0");
    fs::path iface = ancestorWith(acm, "bInterfaceNumber");
    EXPECT_EQ(readLine(iface / "interface"), "Modem");
    EXPECT_EQ(readLine(iface / "bInterfaceNumber"), "02");
    EXPECT_EQ(readLine(iface.parent_path() / "idVendor"), "12d1");
    EXPECT_EQ(readLine(iface.parent_path() / "product"), "Other Modem");
    EXPECT_EQ(fs::read_symlink(dev / "ttyS0"), "/dev/pts/4");

    fs::remove_all(root);
    // The tree is wiped so the card run starts from nothing.
    ASSERT_EQ(runTool({"--sys", sys.string(), "--dev", dev.string(), "--card", "/dev/pts/7", "/dev/pts/8"}), 0);
    EXPECT_EQ(fs::read_symlink(dev / "ttyUSB1"), "/dev/pts/8");
    // A missing --dev and a --target before any --port both end in a usage error.
    EXPECT_NE(runTool({"--sys", sys.string()}), 0) << "the node folder is required";
    EXPECT_NE(runTool({"--sys", sys.string(), "--dev", dev.string(), "--target", "x"}), 0) << "--target needs a --port";
}
#endif

}  // namespace
