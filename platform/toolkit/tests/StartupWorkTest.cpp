#include "App.h"
#include "Resources.h"

#include "ReadTestData.h"
#include "WndImpl.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QMainWindow>
#include <QMenuBar>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

int ThreadsNamed(const std::string& name)
{
    int n = 0;
    QDir tasks("/proc/self/task");
    for (const QString& t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream in(("/proc/self/task/" + t + "/comm").toStdString());
        std::string comm;
        if (std::getline(in, comm) && comm == name) ++n;
    }
    return n;
}

// A resource file is read whole, whatever its size.
TEST(TkLoadResourceBytes, WholeFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int id = 48100;
    for (int size : {0, 1, 4095, 70000}) {
        const QString path = dir.filePath(QString("r%1.bin").arg(size));
        {
            QFile out(path);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(Pattern(size));
        }
        RegisterResourceFile(nullptr, RT_PNG, ++id, path.toStdString());
        const std::vector<unsigned char> got = LoadResourceBytes(FindResource(nullptr, id, RT_PNG));
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(got.data()), static_cast<qsizetype>(got.size())),
                  Pattern(size))
            << size << " octets";
    }
    RegisterResourceFile(nullptr, RT_PNG, ++id, dir.filePath("missing.png").toStdString());
    EXPECT_TRUE(LoadResourceBytes(FindResource(nullptr, id, RT_PNG)).empty());
}

// The warm-up runs on a thread of its own, once, and is over when
// FinishGuiWarmUp returns; Qt's fonts then work as before.
TEST(TkGuiWarmUp, RunsOnceAndIsOverWhenFinished)
{
    StartGuiWarmUp();
    StartGuiWarmUp();
    EXPECT_LE(ThreadsNamed("kovra-warmup"), 1);
    FinishGuiWarmUp();
    FinishGuiWarmUp();
    EXPECT_EQ(ThreadsNamed("kovra-warmup"), 0);
    EnsureGuiApplication();
    EXPECT_FALSE(QFontDatabase::families().isEmpty());
    EXPECT_GT(QFontMetrics(QGuiApplication::font()).height(), 0);
}

// A 1x1 PNG of colour (0, 128, 255) and a 2x1 BMP (red, blue), written out
// from the two formats' layouts.
const unsigned char kPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
                              0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9c, 0x63, 0x60, 0x68, 0xf8, 0x0f, 0x00, 0x02, 0x03, 0x01, 0x80, 0x24, 0x61, 0xf5,
                              0x97, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
const unsigned char kBmp[] = {'B', 'M', 62,  0,   0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  // file header
                              40,  0,   0,   0,   2, 0, 0, 0, 1, 0, 0,  0, 1, 0, 24, 0,
                              0,   0,   0,   0,   8, 0, 0, 0,                            // info header
                              0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0,  0,  //
                              0,   0,   255, 255, 0, 0, 0, 0};                           // BGR BGR, padding

bool ImagePlugInMapped()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/imageformats/") != std::string::npos) return true;
    return false;
}

TEST(TkPictures, FormatFromFirstOctets)
{
    const unsigned char gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0};
    const unsigned char jpeg[] = {0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0};
    const unsigned char ico[] = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0};
    const struct {
        const unsigned char* data;
        std::size_t size;
        const char* format;
    } cases[] = {
        {kPng, sizeof kPng, "PNG"},   {kPng, 8, "PNG"},           {kPng, 7, nullptr},
        {kBmp, sizeof kBmp, "BMP"},   {kBmp, 13, nullptr},        {gif, sizeof gif, nullptr},
        {jpeg, sizeof jpeg, nullptr}, {ico, sizeof ico, nullptr}, {kPng, 0, nullptr},
        {nullptr, 8, nullptr},
    };
    for (const auto& c : cases) {
        const char* got = PictureFormat(c.data, c.size);
        if (c.format)
            EXPECT_STREQ(got, c.format) << c.size << " octets";
        else
            EXPECT_EQ(got, nullptr) << c.size << " octets";
    }
}

// Exits 0 when no image plug-in was loaded, else with the step that failed
// (without destructors: the window and the application object stay).
[[noreturn]] void CheckOwnPicturesWithoutPlugIns()
{
    EnsureGuiApplication();
    if (ImagePlugInMapped()) std::_Exit(10);
    const QImage png = DecodePicture(kPng, sizeof kPng).toImage();
    if (png.size() != QSize(1, 1) || png.pixel(0, 0) != qRgb(0, 128, 255)) std::_Exit(11);
    const QImage bmp = DecodePicture(kBmp, sizeof kBmp).toImage();
    if (bmp.size() != QSize(2, 1) || bmp.pixel(0, 0) != qRgb(255, 0, 0) || bmp.pixel(1, 0) != qRgb(0, 0, 255))
        std::_Exit(12);
    QMainWindow window;
    window.menuBar()->addMenu("File");
    const QStyle::StandardPixmap arrows[] = {QStyle::SP_ToolBarHorizontalExtensionButton,
                                             QStyle::SP_ToolBarVerticalExtensionButton};
    QList<QSize> ours[2];
    for (int i = 0; i < 2; ++i) ours[i] = QApplication::style()->standardIcon(arrows[i]).availableSizes();
    if (ImagePlugInMapped()) std::_Exit(13);
    // The arrows are Qt's own, at the sizes Qt's style gives them.
    const auto* proxy = dynamic_cast<const QProxyStyle*>(QApplication::style());
    if (!proxy || !proxy->baseStyle()) std::_Exit(16);
    std::unique_ptr<QStyle> plain(QStyleFactory::create(proxy->baseStyle()->name()));
    if (!plain) std::_Exit(17);
    for (int i = 0; i < 2; ++i) {
        const QList<QSize> qts = plain->standardIcon(arrows[i]).availableSizes();
        if (ours[i].isEmpty() || ours[i] != qts) std::_Exit(14 + i);
    }
    std::_Exit(0);
}

// The program's own pictures and the menu bar's extension arrow are read
// without Qt loading its image plug-ins (a process of its own, so that no
// other test has loaded them).
TEST(TkPictures, OwnPicturesNeedNoImagePlugIns)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckOwnPicturesWithoutPlugIns(), ::testing::ExitedWithCode(0), "");
}

// A file is read whole; what no reader knows, a truncated picture or a
// missing file give a null picture.
TEST(TkPictures, FilesAndBadInput)
{
    EnsureGuiApplication();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("p.png");
    {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(reinterpret_cast<const char*>(kPng), sizeof kPng);
    }
    EXPECT_EQ(LoadPictureFile(path.toStdString()).size(), QSize(1, 1));
    EXPECT_TRUE(LoadPictureFile(dir.filePath("missing.png").toStdString()).isNull());
    EXPECT_TRUE(DecodePicture(kPng, 40).isNull());
    EXPECT_TRUE(DecodePicture(kBmp, 20).isNull());
    const QByteArray text = Pattern(100);
    EXPECT_TRUE(DecodePicture(reinterpret_cast<const unsigned char*>(text.constData()), text.size()).isNull());
}

}  // namespace
