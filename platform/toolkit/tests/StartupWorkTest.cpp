#include "App.h"
#include "Resources.h"

#include "ReadTestData.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <fstream>
#include <string>
#include <vector>

namespace {

int ThreadsNamed(const std::string& name) {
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
TEST(TkLoadResourceBytes, WholeFiles) {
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
TEST(TkGuiWarmUp, RunsOnceAndIsOverWhenFinished) {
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

}  // namespace
