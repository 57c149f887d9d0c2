// Large and deep trees: every file arrives, and the memory a run needs does not grow with the
// number of files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/faults/fault_support.h"

namespace {

// folders x per_folder files of a few dozen bytes each, written without buffering layers since
// there are many.
void WriteManyFiles(const std::string& root, int folders, int per_folder) {
  mkdir(root.c_str(), 0755);
  for (int f = 0; f < folders; ++f) {
    const std::string folder = root + "/folder" + std::to_string(f);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (int i = 0; i < per_folder; ++i) {
      const std::string path = folder + "/file" + std::to_string(i) + ".txt";
      const std::string content = "file " + std::to_string(i) + " of folder " + std::to_string(f);
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << path;
      ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      close(fd);
    }
  }
}

struct Measured {
  size_t files = 0;
  long peak_rss_kib = 0;
};

// Copies src to dst in a process of its own and checks the result.
Measured CopyAndCompare(const std::string& src, const std::string& dst) {
  const DriverResult run = RunDriver({src, dst});
  EXPECT_TRUE(run.exited && run.status == 0) << run.status << " " << run.output;
  const TreeFacts source = ReadTree(src);
  ExpectSameTrees(source, ReadTree(dst));
  EXPECT_NE(run.output.find("copied " + std::to_string(source.size()) + " passed 0 found " +
                            std::to_string(source.size()) + " failed 0 peak_rss_kib "),
            std::string::npos)
      << run.output;
  EXPECT_GT(run.peak_rss_kib, 0) << run.output;
  return Measured{source.size(), run.peak_rss_kib};
}

TEST(LargeTrees, AHundredThousandFilesCompleteAndMemoryStaysFlat) {
  TempTree tree;
  ASSERT_NO_FATAL_FAILURE(WriteManyFiles(tree.Path("small"), 10, 100));
  ASSERT_NO_FATAL_FAILURE(WriteManyFiles(tree.Path("large"), 100, 1000));

  const Measured small = CopyAndCompare(tree.Path("small/"), tree.Path("small-copy/"));
  const Measured large = CopyAndCompare(tree.Path("large/"), tree.Path("large-copy/"));

  ASSERT_EQ(small.files, 1000u);
  ASSERT_EQ(large.files, 100000u);
  std::printf("peak RSS of a whole run: %zu files %ld KiB, %zu files %ld KiB\n", small.files,
              small.peak_rss_kib, large.files, large.peak_rss_kib);
  RecordProperty("peak_rss_kib_1000_files", static_cast<int>(small.peak_rss_kib));
  RecordProperty("peak_rss_kib_100000_files", static_cast<int>(large.peak_rss_kib));
  // Shadow memory under a sanitizer says nothing about the program's own needs.
  if (!SanitizedBuild()) {
    EXPECT_LE(large.peak_rss_kib, small.peak_rss_kib * 3 / 2);
  }
}

TEST(LargeTrees, SixtyLevelsDeepComplete) {
  TempTree tree;
  std::string relative = "deep";
  for (int level = 1; level <= 60; ++level) {
    char name[32];
    std::snprintf(name, sizeof name, "/level-%02d-of-sixty", level);
    relative += name;
    tree.WriteFile(relative + "/file.txt", "at level " + std::to_string(level));
  }

  const Measured deep = CopyAndCompare(tree.Path("deep/"), tree.Path("deep-copy/"));

  EXPECT_EQ(deep.files, 60u);
  std::printf("peak RSS of a whole run 60 levels deep: %ld KiB\n", deep.peak_rss_kib);
  RecordProperty("peak_rss_kib_60_levels", static_cast<int>(deep.peak_rss_kib));
}

// Four hundred levels, each with files that the walk hands out before it goes down a level, under
// the descriptor limit a desktop session usually gives a program.
TEST(LargeTrees, FourHundredLevelsDeepCompleteWithinTheUsualDescriptorLimit) {
  TempTree tree;
  std::string relative = "deep";
  for (int level = 1; level <= 400; ++level) {
    // The folder first: some file systems list the newest entries first.
    tree.MakeFolder(relative + "/d");
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
      tree.WriteFile(relative + "/" + name, std::to_string(level));
    relative += "/d";
  }

  const DriverResult run =
      RunDriver({"--open-files", "1024", tree.Path("deep/"), tree.Path("deep-copy/")});
  ASSERT_TRUE(run.exited) << "signal " << run.status;
  EXPECT_EQ(run.status, 0) << run.output;
  const TreeFacts source = ReadTree(tree.Path("deep/"));
  EXPECT_EQ(source.size(), 1200u);
  ExpectSameTrees(source, ReadTree(tree.Path("deep-copy/")));
}

}  // namespace
