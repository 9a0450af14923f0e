// A fake machine for the monitor: sysfs tree, device nodes, mount table and a
// media folder, with the card in its CD mode or with its ports.
#pragma once

#include "DeviceInventory.h"
#include "FakeSysfs.h"
#include "MonitorTestSupport.h"

#include <gtest/gtest.h>

namespace monitor::test {

struct CardTree {
    TempDir dir;
    InventoryPaths paths;
    std::string mountPoint;

    CardTree()
    {
        paths.sysfsRoot = dir / "sys";
        paths.devRoot = dir / "dev";
        paths.mountsFile = dir / "mounts";
        mountPoint = dir / "media/TolvexMobile";
        std::string error;
        EXPECT_TRUE(fakesysfs::build(paths.sysfsRoot, paths.devRoot, {}, &error)) << error;
        WriteText(paths.mountsFile, "proc /proc proc rw 0 0\n");
    }

    // The card with its modem port and `atPorts` AT ports (ttyUSB0...).
    void PlugPorts(int atPorts = 2, const std::string& bus = "1-2")
    {
        fakesysfs::Device d = fakesysfs::cardDevice("", std::vector<std::string>(atPorts, ""));
        d.busPath = bus;
        std::string error;
        ASSERT_TRUE(fakesysfs::build(paths.sysfsRoot, paths.devRoot, {d}, &error)) << error;
    }

    // The card in its CD mode, its volume mounted with the label; the volume
    // carries the autorun program and, when given, Install.ini.
    void PlugCd(const std::string& label = "TolvexMobile CD", const std::string& installIni = "",
                const std::string& productId = "0700", const std::string& bus = "1-3")
    {
        fakesysfs::Device d;
        d.productId = productId;
        d.product = "TolvexMobile CD";
        d.busPath = bus;
        std::string error;
        ASSERT_TRUE(fakesysfs::build(paths.sysfsRoot, paths.devRoot, {d}, &error)) << error;
        ASSERT_TRUE(fakesysfs::writeIsoImage(dir / "cd.iso", label, &error)) << error;
        ASSERT_TRUE(fakesysfs::addCdrom(paths.sysfsRoot, paths.devRoot, bus, "sr0", dir / "cd.iso", 0, &error))
            << error;
        WriteText(mountPoint + "/AutoRun", "#!/bin/sh\n");
        if (!installIni.empty()) WriteText(mountPoint + "/Install.ini", installIni);
        WriteText(paths.mountsFile, "proc /proc proc rw 0 0\n" + (paths.devRoot / "sr0").string() + " " + mountPoint +
                                        " iso9660 ro,nosuid 0 0\n");
    }

    void Unplug(const std::string& bus)
    {
        std::string error;
        ASSERT_TRUE(fakesysfs::removeDevice(paths.sysfsRoot, paths.devRoot, bus, &error)) << error;
    }
};

}  // namespace monitor::test
