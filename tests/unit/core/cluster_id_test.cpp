/*
 * Tests ClusterIdStore against a file in a fresh temporary directory. GetOrGenerateClusterID
 * returns an empty string while the file is absent or blank, and it reads the file again on later
 * calls. It trims the value it finds and keeps it even if the file changes afterwards.
 * SetClusterID trims its input, writes the file with mode 0600, and deletes the file for a blank
 * value. pollUntil gives a change up to two seconds to be seen.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "mesh/cluster_id.hpp"
#include "support/poll_until.hpp"
#include "support/subprocess.hpp"

using namespace vg;
using namespace std::chrono_literals;
using vgtest::TempDir;

TEST(ClusterId, ReadTrimsAndRetriesWhileUnbound) {
    TempDir dir;
    ClusterIdStore store(dir / "cluster.id");
    EXPECT_EQ(store.GetOrGenerateClusterID(), "");
    // A different file name in the same directory does not count.
    vgtest::spit(dir / "cluster.other", "x");
    EXPECT_EQ(store.GetOrGenerateClusterID(), "");
    vgtest::spit(dir / "cluster.id", "  blue-team \n");
    // read again while empty
    EXPECT_TRUE(vgtest::pollUntil([&] { return store.GetOrGenerateClusterID() == "blue-team"; }, 2s));
    vgtest::spit(dir / "cluster.id", "red");
    // Once a value is known, later edits to the file are ignored.
    EXPECT_EQ(store.GetOrGenerateClusterID(), "blue-team");  // kept once known
}

// Files put in place by rename (as editors and install tools do) and files that appear after
// an empty one are picked up as well.
TEST(ClusterId, PicksUpARenamedFileAndOneFilledLater) {
    TempDir dir;
    ClusterIdStore store(dir / "cluster.id");
    EXPECT_EQ(store.GetOrGenerateClusterID(), "");
    vgtest::spit(dir / "cluster.tmp", "amber");
    // Replacing the file by rename is seen too, not only writes to an existing file.
    std::filesystem::rename(dir / "cluster.tmp", dir / "cluster.id");
    EXPECT_TRUE(vgtest::pollUntil([&] { return store.GetOrGenerateClusterID() == "amber"; }, 2s));

    TempDir dir2;
    ClusterIdStore second(dir2 / "cluster.id");
    // A file holding only whitespace counts as having no value.
    vgtest::spit(dir2 / "cluster.id", "  ");
    EXPECT_EQ(second.GetOrGenerateClusterID(), "");
    EXPECT_EQ(second.GetOrGenerateClusterID(), "");
    vgtest::spit(dir2 / "cluster.id", "teal");
    EXPECT_TRUE(vgtest::pollUntil([&] { return second.GetOrGenerateClusterID() == "teal"; }, 2s));
}

TEST(ClusterId, SetWritesPrivatelyAndBlankRemoves) {
    TempDir dir;
    ClusterIdStore store(dir / "cluster.id");
    ASSERT_TRUE(store.SetClusterID("  green ").isOk());
    EXPECT_EQ(vgtest::slurp(dir / "cluster.id"), "green");
    EXPECT_EQ(vgtest::fileMode(dir / "cluster.id"), 0600u);
    ASSERT_TRUE(store.SetClusterID("   ").isOk());
    EXPECT_FALSE(std::filesystem::exists(dir / "cluster.id"));
    EXPECT_EQ(store.GetOrGenerateClusterID(), "");
    // Deleting when no file exists still reports success.
    EXPECT_TRUE(store.SetClusterID("").isOk());  // nothing to delete is fine
}
