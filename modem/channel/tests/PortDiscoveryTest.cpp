/*
 * Builds fake sysfs trees with FakeSysfs and checks what PortDiscovery makes of them: which ttys
 * count as ports, their order, their ids and descriptions, and how roots come from the
 * environment. Broken or hostile trees must give fewer ports, never a crash. The
 * SerialConfigWriter tests then feed the discovered ports to matchPorts and write(), checking
 * which device paths are chosen and the exact serial.cfg text. They also check what is kept as the
 * current configuration when the file cannot be written.
 */
#include "FakeSysfs.h"
#include "PortDiscovery.h"
#include "SerialConfig.h"
#include "SerialConfigFile.h"
#include "SerialConfigWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The card: two AT interfaces with the comm-device name as interface string,
// a third (the modem port) with another string, plus unrelated ttys.
struct CardTree {
    // Builds its tree under a folder it owns; root() and dev() name the sysfs and node roots
    // inside it.
    FakeSysfs fs;
    // Interfaces are created out of order (02 before 00), so the expected order can only come from
    // sorting. The ttyS0 and tty0 entries are not USB, and the test expects only four ports, so
    // they are left out.
    CardTree()
    {
        const auto card = fs.usbDevice("1-1", "1A2B", "0c0d", "Tolvex Mobile Qel8820");
        fs.tty(fs.usbInterface(card, "02", "Qel8820 VCOM"), "ttyUSB12");
        fs.tty(fs.usbInterface(card, "00", "Qel8820 VCOM"), "ttyUSB4");
        fs.tty(fs.usbInterface(card, "03", "Modem Port"), "ttyUSB13");
        // A cdc-acm device without interface strings: its product names it.
        const auto other = fs.usbDevice("1-2", "04e2", "1410", "Other Gadget");
        fs.tty(fs.usbInterface(other, "0a"), "ttyACM0", false);
        fs.plainTty("ttyS0", "platform/serial8250");
        fs.plainTty("tty0", "virtual");
    }
};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sets a variable for one scope and then restores its old value, or unsets it if it had none. Only
// the name pointer is kept, so the name must outlive the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name)) {
            m_had = true;
            m_old = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};

}  // namespace

// Natural order puts ttyUSB4 before ttyUSB12, though plain string order would not. The vendor id
// given as "1A2B" comes out in lower case, and the mi_ part comes from the interface number.
TEST(PortDiscovery, ListsUsbTtysInNaturalOrderWithTheirIds)
{
    CardTree tree;
    const auto ports = PortDiscovery::presentPorts(tree.fs.root(), "/nodes");
    ASSERT_EQ(ports.size(), 4u);
    struct Expect {
        const char* name;
        const char* description;
        const char* hardwareId;
    } expect[] = {
        {"ttyACM0", "Other Gadget", "usb\\vid_04e2&pid_1410&mi_0a"},
        {"ttyUSB4", "Qel8820 VCOM", "usb\\vid_1a2b&pid_0c0d&mi_00"},
        {"ttyUSB12", "Qel8820 VCOM", "usb\\vid_1a2b&pid_0c0d&mi_02"},
        {"ttyUSB13", "Modem Port", "usb\\vid_1a2b&pid_0c0d&mi_03"},
    };
    for (std::size_t i = 0; i < ports.size(); ++i) {
        EXPECT_EQ(ports[i].name, expect[i].name);
        EXPECT_EQ(ports[i].portName, std::string("/nodes/") + expect[i].name);
        EXPECT_EQ(ports[i].description, expect[i].description);
        EXPECT_EQ(ports[i].hardwareId, expect[i].hardwareId);
    }
    // The vendor id is parsed as hex from "1A2B".
    EXPECT_EQ(ports[1].vendorId, 0x1a2b);
    EXPECT_EQ(ports[2].interfaceNumber, 2);
}

TEST(PortDiscovery, RootsComeFromTheEnvironment)
{
    CardTree tree;
    {
        ScopedEnv sys(PortDiscovery::kSysfsRootVariable, tree.fs.root().string());
        ScopedEnv dev(PortDiscovery::kDevRootVariable, tree.fs.dev().string());
        EXPECT_EQ(PortDiscovery::defaultSysfsRoot(), tree.fs.root());
        const auto ports = PortDiscovery::presentPorts();
        ASSERT_EQ(ports.size(), 4u);
        EXPECT_EQ(ports[1].portName, (tree.fs.dev() / "ttyUSB4").string());
        // Both VCOM ports match; the first in natural order, ttyUSB4, is returned.
        EXPECT_EQ(PortDiscovery::findPortByDescription("VCOM"), (tree.fs.dev() / "ttyUSB4").string());
    }
    {
        // Empty values count as unset and give the standard roots.
        ScopedEnv sys(PortDiscovery::kSysfsRootVariable, "");
        ScopedEnv dev(PortDiscovery::kDevRootVariable, "");
        EXPECT_EQ(PortDiscovery::defaultSysfsRoot(), fs::path("/sys"));
        EXPECT_EQ(PortDiscovery::defaultDevRoot(), fs::path("/dev"));
    }
}

// Only ttyUSB3 must survive: the missing root, the non-hex vendor id, the interface folder without
// an interface number and the dangling link are each dropped.
TEST(PortDiscovery, BrokenTreesGiveNoPortNotACrash)
{
    FakeSysfs fs;
    EXPECT_TRUE(PortDiscovery::presentPorts(fs.base() / "missing", "/dev").empty());

    const auto badIds = fs.usbDevice("1-3", "zz12", "0001", "Bad");
    fs.tty(fs.usbInterface(badIds, "00", "x"), "ttyUSB0");
    const auto noInterfaceNumber = fs.usbDevice("1-4", "1234", "5678", "NoIf");
    {
        // Built by hand with only an interface attribute, so the interface number is missing.
        const auto dir = noInterfaceNumber / "1-4:1.0";
        FakeSysfs::put(dir / "interface", "x\n");
        fs.tty(dir, "ttyUSB1");
    }
    fs::create_symlink("../../devices/nowhere/ttyUSB2", fs.root() / "class" / "tty" / "ttyUSB2");
    // A huge attribute is read only up to its bound.
    const auto big = fs.usbDevice("1-5", "abcd", "ef01", std::string(100000, 'P'));
    fs.tty(fs.usbInterface(big, "01"), "ttyUSB3");

    const auto ports = PortDiscovery::presentPorts(fs.root(), "/dev");
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].name, "ttyUSB3");
    // The 100000-character product string is cut to 4096 characters.
    EXPECT_EQ(ports[0].description.size(), 4096u);
}

TEST(PortDiscovery, ClassEntryAsFolderWithDeviceLink)
{
    FakeSysfs fs;
    const auto card = fs.usbDevice("2-1", "1a2b", "0c0d", "Card");
    const auto intf = fs.usbInterface(card, "01", "Qel8820 VCOM");
    const auto entry = fs.root() / "class" / "tty" / "ttyUSB7";
    fs::create_directories(entry);
    // A relative link keeps the tree valid wherever the temporary base lies.
    fs::create_symlink(fs::relative(intf, entry), entry / "device");
    const auto ports = PortDiscovery::presentPorts(fs.root(), "/dev");
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].hardwareId, "usb\\vid_1a2b&pid_0c0d&mi_01");
}

TEST(PortDiscovery, NaturalOrderAndPortNumbers)
{
    const char* ordered[] = {"tty0",     "tty2",  "tty10",   "ttyACM0",   "ttyACM9",
                             "ttyACM10", "ttyS0", "ttyUSB1", "ttyUSB01x", "ttyUSB12"};
    // Digit runs compare as numbers: tty2 comes before tty10. ttyUSB1 comes before ttyUSB01x,
    // since the numbers are equal and the shorter name ends first.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_TRUE(PortDiscovery::naturalLess(ordered[i], ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_FALSE(PortDiscovery::naturalLess(ordered[i + 1], ordered[i])) << ordered[i + 1];
    }
    EXPECT_FALSE(PortDiscovery::naturalLess("ttyUSB1", "ttyUSB1"));
    // Runs with equal numbers but different zero padding still get a strict order, one way only.
    EXPECT_NE(PortDiscovery::naturalLess("a01", "a1"), PortDiscovery::naturalLess("a1", "a01"));

    struct {
        const char* name;
        int number;
    } numbers[] = {{"/dev/ttyUSB12", 12}, {"/dev/ttyACM0", 0},      {"COM4", 4}, {"/dev/modem", -1}, {"", -1},
                   {"tty0007", 7},        {"tty99999999999999", -1}};
    // portNumber takes the trailing digits, leading zeros included (tty0007 gives 7). It gives -1
    // when there are none, when the name is empty, or when the number is too large for the result.
    for (const auto& n : numbers) EXPECT_EQ(PortDiscovery::portNumber(n.name), n.number) << n.name;
}

TEST(SerialConfigWriter, MatchesByDescriptionAndHardwareId)
{
    CardTree tree;
    const auto ports = PortDiscovery::presentPorts(tree.fs.root(), "/dev");
    const std::string name = "Tolvex Mobile Qel8820 VCOM";
    struct Case {
        const char* what;
        std::string commName;
        std::string hardwareId;
        std::vector<std::string> expect;
    } cases[] = {
        {"description part of the name, any hardware id", name, "", {"/dev/ttyUSB4", "/dev/ttyUSB12"}},
        {"hardware id in upper case", name, "USB\\VID_1A2B&PID_0C0D", {"/dev/ttyUSB4", "/dev/ttyUSB12"}},
        {"hardware id of one interface", name, "usb\\vid_1a2b&pid_0c0d&mi_02", {"/dev/ttyUSB12"}},
        {"other card's id", name, "vid_ffff", {}},
        {"description longer than the name does not match", "VCOM", "", {}},
        {"name holding the modem port's string", "Modem Port", "", {"/dev/ttyUSB13"}},
    };
    // Results are device paths under /dev in natural order.
    for (const auto& c : cases)
        EXPECT_EQ(SerialConfigWriter::matchPorts(ports, c.commName, c.hardwareId), c.expect) << c.what;

    // A port without any description never matches.
    PortDevice blank;
    blank.portName = "/dev/ttyUSB9";
    EXPECT_TRUE(SerialConfigWriter::matchPorts({blank}, name, "").empty());

    // A node folder with a blank in its name cannot go into serial.cfg,
    // whose words are separated by white space: such ports are skipped.
    const auto spaced = PortDiscovery::presentPorts(tree.fs.root(), "/tmp/node folder");
    EXPECT_TRUE(SerialConfigWriter::matchPorts(spaced, name, "").empty());
}

TEST(SerialConfigWriter, WritesTheFileForTheCardsPorts)
{
    CardTree tree;
    const fs::path file = tree.fs.base() / "serial.cfg";
    struct Case {
        const char* what;
        std::string hardwareId;
        std::string expect;
    } cases[] = {
        {"two ports, the second numbered 12", "usb\\vid_1a2b",
         "multi\n2\n" + (tree.fs.dev() / "ttyUSB4").string() + "\n115200\n1\nprimary\n" +
             (tree.fs.dev() / "ttyUSB12").string() + "\n38400\n0\nsecondary\n"},
        {"one port", "mi_02", "multi\n2\n" + (tree.fs.dev() / "ttyUSB12").string() + "\n115200\n1\nprimary\n"},
        {"no port", "vid_9999", "multi\n2\n"},
    };
    for (const auto& c : cases) {
        // An older, longer file is replaced whole.
        FakeSysfs::put(file, std::string(500, 'x'));
        SerialConfigWriter writer;
        writer.setRoots(tree.fs.root(), tree.fs.dev());
        writer.setPath(file);
        writer.setHardwareId(c.hardwareId);
        ASSERT_TRUE(writer.write()) << c.what;
        EXPECT_EQ(readFile(file), c.expect) << c.what;
        // The "no port" file holds only the header, so it is not required to parse.
        EXPECT_TRUE(parseSerialConfig(readFile(file)).ok || writer.ports().empty());
    }

    // The target folder does not exist, so write() must fail.
    SerialConfigWriter unwritable;
    unwritable.setRoots(tree.fs.root(), tree.fs.dev());
    unwritable.setPath(tree.fs.base() / "no-such-folder" / "serial.cfg");
    EXPECT_FALSE(unwritable.write());
    // The ports it found are still this run's configuration.
    EXPECT_FALSE(unwritable.ports().empty());
    EXPECT_EQ(currentSerialConfigText((tree.fs.base() / "no-such-folder" / "serial.cfg").string()),
              formatSerialConfig(unwritable.ports()));
    // The current text is shared state, cleared here so later tests do not see it.
    clearCurrentSerialConfigText();
}
