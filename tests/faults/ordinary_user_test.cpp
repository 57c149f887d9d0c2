// What an ordinary user meets and root never does: a folder that can be listed but not searched,
// one that cannot be read at all, and a read-only file that carries an attribute. Each run is the
// driver's, as that user, on a tree the user owns.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error_text.h"
#include "tests/faults/fault_support.h"

namespace {

struct DriverFigures {
  long long copied = -1, passed = -1, found = -1, failed = -1;
};

DriverFigures FiguresOf(const std::string& output) {
  DriverFigures figures;
  const size_t line = output.rfind("copied ");
  if (line != std::string::npos) {
    std::sscanf(output.c_str() + line, "copied %lld passed %lld found %lld failed %lld",
                &figures.copied, &figures.passed, &figures.found, &figures.failed);
  }
  return figures;
}

std::multiset<std::string> HeldTexts(const std::string& output) {
  std::multiset<std::string> held;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("held: ", 0) == 0) held.insert(line.substr(6));
  }
  return held;
}

TEST(OrdinaryUserTest, WhatCannotBeReadHoldsWithTheSystemsTextAndCountsAsFailed) {
  if (const std::string why = WhyNoOrdinaryUser(); !why.empty()) GTEST_SKIP() << why;
  TempTree tree;
  tree.WriteFile("src/top.txt", "top");
  // Listed but not searchable: its names are seen, nothing about them can be.
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    tree.WriteFile(std::string("src/listable/") + name, name);
  tree.WriteFile("src/listable/inner/d.txt", "d");
  // Not readable at all.
  tree.WriteFile("src/closed/e.txt", "e");
  // Read-only, with an attribute: a user may copy it as well as root may.
  const std::string read_only = tree.WriteFile("src/read-only.txt", "keep");
  const bool attributes = setxattr(read_only.c_str(), "user.colour", "blue", 4, 0) == 0;
  tree.MakeFolder("dst");
  if (const std::string why = GiveToOrdinaryUser(tree.root()); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
  ASSERT_EQ(chmod(tree.Path("src/listable").c_str(), 0444), 0);
  ASSERT_EQ(chmod(tree.Path("src/closed").c_str(), 0), 0);

  const DriverResult run =
      RunDriverAsOrdinaryUser(tree.root(), {tree.Path("src/"), tree.Path("dst/")});

  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(run.status, 3) << run.output;  // something held
  const std::string denied = " " + platform::ErrorText(EACCES);
  // Files are named in their rows as always; a folder by its whole path, ending in '/'.
  EXPECT_EQ(HeldTexts(run.output),
            (std::multiset<std::string>{"a.txt" + denied, "b.txt" + denied, "c.txt" + denied,
                                        tree.Path("src/listable/inner/") + denied,
                                        tree.Path("src/closed/") + denied}))
      << run.output;
  // Found: the two files copied, the three that could not be looked at, and the two folders
  // that could not be read; all five given up count under "Fail".
  const DriverFigures figures = FiguresOf(run.output);
  EXPECT_EQ(figures.copied, 2) << run.output;
  EXPECT_EQ(figures.passed, 0) << run.output;
  EXPECT_EQ(figures.found, 7) << run.output;
  EXPECT_EQ(figures.failed, 5) << run.output;

  EXPECT_EQ(ReadWholeFile(tree.Path("dst/top.txt")), "top");
  EXPECT_EQ(ReadWholeFile(tree.Path("dst/read-only.txt")), "keep");
  EXPECT_EQ(PermissionBits(tree.Path("dst/read-only.txt")), 0444u);
  if (attributes) {
    char value[16] = {};
    EXPECT_EQ(getxattr(tree.Path("dst/read-only.txt").c_str(), "user.colour", value, sizeof value),
              4);
    EXPECT_STREQ(value, "blue");
  }
  for (const char* absent : {"dst/listable/a.txt", "dst/listable/inner", "dst/closed"})
    EXPECT_FALSE(PathExists(tree.Path(absent))) << absent;
}

}  // namespace
