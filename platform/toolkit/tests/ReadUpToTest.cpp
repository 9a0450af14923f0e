#include "WndImpl.h"

#include "ReadTestData.h"
#include "Skin.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <functional>
#include <future>

namespace {

// A file is read whole up to the bound, and only the bound of a larger one.
TEST(TkReadUpTo, RegularFilesUpToTheBound)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        int size;
        qint64 bound;
        int expected;
    } const cases[] = {{0, 100, 0}, {10, 100, 10}, {100, 100, 100}, {70000, 65536, 65536}, {5, 1, 1}};
    for (const auto& c : cases) {
        const QString path = dir.filePath(QString("f%1-%2").arg(c.size).arg(c.bound));
        {
            QFile out(path);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(Pattern(c.size));
        }
        const std::optional<QByteArray> got = ReadUpTo(path.toStdString(), c.bound);
        ASSERT_TRUE(got) << c.size << " octets, bound " << c.bound;
        EXPECT_EQ(*got, Pattern(c.size).left(c.expected)) << c.size << " octets, bound " << c.bound;
    }
}

// A FIFO in the place of a picture, a skin or its style sheet is refused at
// once (a blocking open would wait for a writer for ever); so is a folder.
TEST(TkReadUpTo, WhatIsNotARegularFileIsRefusedAtOnce)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string root = dir.path().toStdString();
    const std::string fifo = root + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((root + "/folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root + "/skin").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((root + "/skin/Fifo.INI").c_str(), 0600), 0);
    {
        QFile ini(QString::fromStdString(root + "/skin/Sheet.INI"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[Skin]\nStyleSheet=sheet.qss\n");
    }
    ASSERT_EQ(::mkfifo((root + "/skin/sheet.qss").c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::string fifo;  // let go by a writer should the read wait in it
        std::function<bool()> refused;
    } const cases[] = {
        {"FIFO", fifo, [&] { return !ReadUpTo(fifo, 1024); }},
        {"folder", "", [&] { return !ReadUpTo(root + "/folder", 1024); }},
        {"missing", "", [&] { return !ReadUpTo(root + "/none", 1024); }},
        {"skin file a FIFO", root + "/skin/Fifo.INI", [&] { return !LoadSkin(root + "/skin", "Fifo.INI"); }},
        {"style sheet a FIFO", root + "/skin/sheet.qss", [&] { return !LoadSkin(root + "/skin", "Sheet.INI"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reading = std::async(std::launch::async, c.refused);
        const bool returned = reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!returned && !c.fifo.empty()) {
            const int fd = ::open(c.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        EXPECT_TRUE(returned) << "the read waited";
        EXPECT_TRUE(reading.get());
    }
}

}  // namespace
