/*
 * Tests how raw udev-style property events become monitor notifications. It covers splitting a
 * text stream into blocks, parsing and rejecting blocks, and translating tty, USB and block events
 * into interface or volume notifications. It also queries the fake tree's USB devices, CD volumes
 * and mount table. The translator fills in missing USB ids and CD-ROM types from the CardTree's
 * sysfs, and it names a removal from what it saw on arrival. ScanSysfs yields events for devices
 * already present, and these translate the same way as live ones.
 */
#include "DeviceEvent.h"

#include "CardTree.h"
#include "EventSource.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace monitor {
namespace {

using test::CardTree;

RawDeviceEvent Event(std::map<std::string, std::string> p)
{
    RawDeviceEvent ev;
    ev.properties = std::move(p);
    return ev;
}

// This is interface 0 of the card that PlugPorts puts on bus 1-2; the translator reads its ids
// from sysfs.
const std::string kTtyPath = "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0";

TEST(DeviceEvent, BlocksOfProperties)
{
    // The first block opens with a udevadm monitor header line, and the second ends its lines with
    // CRLF. The third has no blank line after it, so it is not complete yet.
    std::string stream =
        "UDEV  [12.5] add      /devices/x (tty)\nACTION=add\nDEVPATH=/devices/x\nSUBSYSTEM=tty\n\n"
        "ACTION=remove\r\nDEVPATH=/devices/y\r\nSUBSYSTEM=usb\r\n\r\n"
        "ACTION=add\nDEVPATH=/devices/z";
    auto blocks = SplitEventBlocks(stream);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(stream, "ACTION=add\nDEVPATH=/devices/z");  // kept for the next read
    auto first = ParseEventBlock(blocks[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Get("SUBSYSTEM"), "tty");
    auto second = ParseEventBlock(blocks[1]);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Get("ACTION"), "remove");

    // The rejected blocks have no DEVPATH, a control byte in a value, a 5000-byte path, and 203
    // properties.
    std::string why;
    EXPECT_FALSE(ParseEventBlock("ACTION=add\nSUBSYSTEM=tty\n", &why));  // no DEVPATH
    EXPECT_FALSE(ParseEventBlock("ACTION=add\nDEVPATH=/devices/x\nSUBSYSTEM=t\x01y\n", &why));
    EXPECT_FALSE(ParseEventBlock("ACTION=add\nDEVPATH=/devices/" + std::string(5000, 'a') + "\nSUBSYSTEM=tty\n", &why));
    std::string many = "ACTION=add\nDEVPATH=/devices/x\nSUBSYSTEM=tty\n";
    for (int i = 0; i < 200; ++i) many += "K" + std::to_string(i) + "=v\n";
    EXPECT_FALSE(ParseEventBlock(many, &why));
}

TEST(DeviceEvent, TranslationOfArrivalsAndRemovals)
{
    CardTree tree;
    tree.PlugPorts();
    EventTranslator t(tree.paths);
    struct Case {
        const char* what;
        RawDeviceEvent ev;
        std::vector<std::string> names;  // expected interface names
        bool removal = false;
    };
    const std::string com = EventTranslator::kComPortGuid;
    // Ids and tty names come out lower-case. A tty's interface number comes from
    // ID_USB_INTERFACE_NUM, or from the sysfs path when udev leaves it out (1-2:1.0 gives mi_00).
    // PRODUCT "2f12/700/0" is padded to pid_0700. Interface, bind, path-escaping, unannounced and
    // id-less events give nothing.
    const Case cases[] = {
        {"tty with udev's USB properties",
         Event({{"ACTION", "add"},
                {"SUBSYSTEM", "tty"},
                {"DEVPATH", "/devices/a/usb1/1-9/1-9:1.3/ttyUSB7/tty/ttyUSB7"},
                {"DEVNAME", "/dev/ttyUSB7"},
                {"ID_VENDOR_ID", "2F12"},
                {"ID_MODEL_ID", "0710"},
                {"ID_USB_INTERFACE_NUM", "03"}}),
         {"usb#vid_2f12&pid_0710&mi_03#ttyusb7#" + com}},
        {"tty read from sysfs",
         Event({{"ACTION", "add"}, {"SUBSYSTEM", "tty"}, {"DEVPATH", kTtyPath}, {"DEVNAME", "/dev/ttyUSB0"}}),
         {"usb#vid_2f12&pid_0710&mi_00#ttyusb0#" + com}},
        {"its removal, named as it arrived",
         Event({{"ACTION", "remove"}, {"SUBSYSTEM", "tty"}, {"DEVPATH", kTtyPath}, {"DEVNAME", "/dev/ttyUSB0"}}),
         {"usb#vid_2f12&pid_0710&mi_00#ttyusb0#" + com},
         true},
        {"a plain serial port",
         Event({{"ACTION", "add"},
                {"SUBSYSTEM", "tty"},
                {"DEVPATH", "/devices/platform/serial8250/tty/ttyS0"},
                {"DEVNAME", "/dev/ttyS0"}}),
         {"tty#ttys0#" + com}},
        {"USB device by PRODUCT",
         Event({{"ACTION", "remove"},
                {"SUBSYSTEM", "usb"},
                {"DEVTYPE", "usb_device"},
                {"DEVPATH", "/devices/a/1-3"},
                {"PRODUCT", "2f12/700/0"}}),
         {"usb#vid_2f12&pid_0700#/devices/a/1-3"},
         true},
        {"USB interface events mean nothing",
         Event({{"ACTION", "add"},
                {"SUBSYSTEM", "usb"},
                {"DEVTYPE", "usb_interface"},
                {"DEVPATH", "/devices/a/1-3:1.0"}}),
         {}},
        {"bind events mean nothing",
         Event({{"ACTION", "bind"}, {"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}, {"DEVPATH", "/devices/a/1-3"}}),
         {}},
        {"a DEVPATH leaving the tree is skipped",
         Event({{"ACTION", "add"}, {"SUBSYSTEM", "tty"}, {"DEVPATH", "/devices/../../etc/tty/ttyUSB0"}}),
         {}},
        {"a USB tty removal nobody announced",
         Event({{"ACTION", "remove"},
                {"SUBSYSTEM", "tty"},
                {"DEVPATH", "/devices/a/usb1/1-5/1-5:1.0/ttyUSB9/tty/ttyUSB9"}}),
         {}},
        {"a USB device without ids",
         Event({{"ACTION", "add"},
                {"SUBSYSTEM", "usb"},
                {"DEVTYPE", "usb_device"},
                {"DEVPATH", "/devices/a/9-9"},
                {"PRODUCT", "zz/yy"}}),
         {}},
    };
    // Each notification must be a device interface carrying the case's event, and why explains an
    // empty result in the failure message.
    for (const auto& c : cases) {
        std::string why;
        auto notes = t.Translate(c.ev, &why);
        std::vector<std::string> names;
        for (const auto& n : notes) {
            EXPECT_EQ(n.type, DeviceNotification::Type::DeviceInterface) << c.what;
            EXPECT_EQ(n.event == DeviceNotification::Event::Removal, c.removal) << c.what;
            names.push_back(n.name);
        }
        EXPECT_EQ(names, c.names) << c.what << " (" << why << ")";
    }
}

TEST(DeviceEvent, CdRomVolumes)
{
    CardTree tree;
    tree.PlugCd();
    EventTranslator t(tree.paths);
    // This is sr0 under bus 1-3, interface 0, where PlugCd adds the CD-ROM.
    const std::string blockPath =
        "/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/host0/target0:0:0/0:0:0:0/block/sr0";
    std::string why;
    // ID_FS_LABEL_ENC is decoded, so \x20 becomes a space. The mount point is looked up in the
    // tree's mounts file.
    auto notes = t.Translate(Event({{"ACTION", "change"},
                                    {"SUBSYSTEM", "block"},
                                    {"DEVPATH", blockPath},
                                    {"DEVNAME", "/dev/sr0"},
                                    {"ID_CDROM", "1"},
                                    {"ID_FS_LABEL_ENC", "Tolvex\\x20CD"}}),
                             &why);
    ASSERT_EQ(notes.size(), 1u) << why;
    EXPECT_EQ(notes[0].type, DeviceNotification::Type::Volume);
    EXPECT_EQ(notes[0].mountPoint, tree.mountPoint);
    EXPECT_EQ(notes[0].label, "Tolvex CD");

    // Read from sysfs (SCSI type 5) when udev did not say ID_CDROM.
    notes = t.Translate(
        Event({{"ACTION", "add"}, {"SUBSYSTEM", "block"}, {"DEVPATH", blockPath}, {"DEVNAME", "/dev/sr0"}}), &why);
    ASSERT_EQ(notes.size(), 1u) << why;

    // A disk is nothing (its arrival is named in the log, its changes are
    // not); a CD-ROM without a mounted volume waits for its mount.
    EXPECT_TRUE(t.Translate(Event({{"ACTION", "add"},
                                   {"SUBSYSTEM", "block"},
                                   {"DEVPATH", "/devices/x/block/sda"},
                                   {"DEVNAME", "/dev/sda"},
                                   {"ID_CDROM", "0"}}),
                            &why)
                    .empty());
    EXPECT_EQ(why, "block device sda is not a CD-ROM");
    EXPECT_TRUE(t.Translate(Event({{"ACTION", "change"},
                                   {"SUBSYSTEM", "block"},
                                   {"DEVPATH", "/devices/x/block/sda"},
                                   {"DEVNAME", "/dev/sda"}}),
                            &why)
                    .empty());
    EXPECT_EQ(why, "");
    // With an empty mount table the CD-ROM has no volume, so a change yields nothing until a mount
    // event names MOUNTPOINT.
    test::WriteText(tree.paths.mountsFile, "");
    EXPECT_TRUE(t.Translate(Event({{"ACTION", "change"},
                                   {"SUBSYSTEM", "block"},
                                   {"DEVPATH", blockPath},
                                   {"DEVNAME", "/dev/sr0"},
                                   {"ID_CDROM", "1"}}),
                            &why)
                    .empty());
    EXPECT_NE(why.find("no mounted volume"), std::string::npos);
    notes = t.Translate(Event({{"ACTION", "mount"},
                               {"SUBSYSTEM", "block"},
                               {"DEVPATH", blockPath},
                               {"DEVNAME", "/dev/sr0"},
                               {"ID_CDROM", "1"},
                               {"MOUNTPOINT", "/media/u/CD"}}),
                        &why);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].mountPoint, "/media/u/CD");
    // A mount point that could leave its folder is refused.
    EXPECT_TRUE(t.Translate(Event({{"ACTION", "mount"},
                                   {"SUBSYSTEM", "block"},
                                   {"DEVPATH", blockPath},
                                   {"DEVNAME", "/dev/sr0"},
                                   {"ID_CDROM", "1"},
                                   {"MOUNTPOINT", "/media/../etc"}}),
                            &why)
                    .empty());
}

TEST(DeviceInventory, TreeQueries)
{
    CardTree tree;
    tree.PlugCd("TolvexMobile CD");
    // The card in CD mode is one USB device with product 0700, and its CD volume links back to
    // interface 0 of that device.
    auto usb = UsbDevices(tree.paths);
    ASSERT_EQ(usb.size(), 1u);
    EXPECT_EQ(usb[0].identity.HardwareId(), "usb\\vid_2f12&pid_0700");
    auto cds = CdVolumes(tree.paths);
    ASSERT_EQ(cds.size(), 1u);
    EXPECT_EQ(cds[0].mountPoint, tree.mountPoint);
    EXPECT_EQ(cds[0].label, "TolvexMobile CD");
    ASSERT_TRUE(cds[0].usb);
    EXPECT_EQ(cds[0].usb->HardwareId(), "usb\\vid_2f12&pid_0700&mi_00");

    // The \040 escape decodes to a space and the malformed line is dropped. When sr0 is mounted
    // twice, the later entry wins.
    auto mounts =
        ParseMounts("/dev/sr0 /media/my\\040cd iso9660 ro 0 0\nbroken\n/dev/sr0 /media/second iso9660 ro 0 0\n");
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0].mountPoint, "/media/my cd");
    InventoryPaths p;
    p.devRoot = "/dev";
    EXPECT_EQ(MountPointOf(mounts, p, "sr0"), "/media/second");

    EXPECT_FALSE(IsoVolumeLabelFromDescriptor(std::string(100, 'x')));
    // A mount point must be absolute and free of any '.' part or newline.
    EXPECT_TRUE(IsUsableMountPoint("/media/u/CD"));
    EXPECT_FALSE(IsUsableMountPoint("media/u"));
    EXPECT_FALSE(IsUsableMountPoint("/media/./u"));
    EXPECT_FALSE(IsUsableMountPoint("/media/u\n"));
}

TEST(DeviceEvent, SysfsScanAnnouncesWhatIsPresent)
{
    CardTree tree;
    tree.PlugPorts();
    tree.PlugCd();
    EventTranslator t(tree.paths);
    std::vector<std::string> names;
    std::vector<std::string> volumes;
    // Interface names are cut at the second '#', searched from index 4 to skip past "usb#", so the
    // per-port tail drops out. The names are sorted afterwards, so scan order does not matter.
    for (const auto& ev : ScanSysfs(tree.paths)) {
        std::string why;
        for (const auto& n : t.Translate(ev, &why)) {
            if (n.type == DeviceNotification::Type::Volume)
                volumes.push_back(n.mountPoint);
            else
                names.push_back(n.name.substr(0, n.name.find('#', 4)));
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"usb#vid_2f12&pid_0700", "usb#vid_2f12&pid_0710", "usb#vid_2f12&pid_0710&mi_00",
                                        "usb#vid_2f12&pid_0710&mi_01", "usb#vid_2f12&pid_0710&mi_02"}));
    EXPECT_EQ(volumes, std::vector<std::string>{tree.mountPoint});
}

}  // namespace
}  // namespace monitor
