/*
 * Tests ProductFile, which writes a product under a temporary name and replaces the real name only
 * on commit. open(name) first checks that the name can be written, then creates a temporary that
 * starts with name + "." and ends in ".part". stream() writes into the temporary, and seeking is
 * allowed. commit() puts the temporary's content under the real name, while discard() and the
 * destructor remove an uncommitted temporary. Every open gets its own temporary, and the
 * temporaries of other writers are left in place.
 */
#include "products/files/product_file.hpp"

#include "scratch_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

using ProductFileTest = ScratchFolder;
using Names = std::set<std::string>;

TEST_F(ProductFileTest, TheNameHoldsTheEarlierFileUntilTheCommitReplacesIt)
{
    put("tz1_3", "the earlier image");
    ProductFile image;
    ASSERT_TRUE(image.open("tz1_3"));
    const std::string temporary = image.temporaryName();
    EXPECT_EQ(temporary.rfind("tz1_3.", 0), 0U);
    EXPECT_EQ(temporary.substr(temporary.size() - 5), ".part");

    image.stream() << "the new image";
    ASSERT_TRUE(image.stream().flush());
    // Until commit, the real name still holds the earlier content.
    EXPECT_EQ(get("tz1_3"), "the earlier image");
    EXPECT_EQ(get(temporary), "the new image");

    ASSERT_TRUE(image.commit());
    EXPECT_EQ(get("tz1_3"), "the new image");
    // After commit only the real name remains; the temporary is gone.
    EXPECT_EQ(names(), Names{"tz1_3"});
}

TEST_F(ProductFileTest, DiscardingLeavesTheNameAsItWas)
{
    put("tz1_3", "the earlier image");
    {
        ProductFile image;
        ASSERT_TRUE(image.open("tz1_3"));
        image.stream() << "half an image";
        // close() followed by discard() still removes the temporary.
        ASSERT_TRUE(image.close());
        image.discard();
        EXPECT_EQ(names(), Names{"tz1_3"});

        // The same object can be opened again for another name after a discard.
        ASSERT_TRUE(image.open("tz1_4"));
        image.stream() << "never committed";
    }  // the destructor discards
    EXPECT_EQ(names(), Names{"tz1_3"});
    EXPECT_EQ(get("tz1_3"), "the earlier image");
}

TEST_F(ProductFileTest, ANameThatCannotBeWrittenIsRefusedBeforeAnythingIsCreated)
{
    std::filesystem::create_directory("tz1_3");
    ProductFile image;
    // A directory at the name fails open, and commit after a failed open fails too; nothing new
    // appears.
    EXPECT_FALSE(image.open("tz1_3"));
    EXPECT_FALSE(image.commit());
    EXPECT_EQ(names(), Names{"tz1_3"});

    put("tp1_3", "read-only");
    std::filesystem::permissions("tp1_3", std::filesystem::perms::owner_read);
    // Where the read-only file can still be written, as root can, the check would prove nothing
    // and is skipped.
    if (std::ofstream("tp1_3", std::ios::app))
        GTEST_SKIP() << "read-only files can be written here (root)";
    EXPECT_FALSE(image.open("tp1_3"));
    EXPECT_EQ(names(), (Names{"tp1_3", "tz1_3"}));
}

TEST_F(ProductFileTest, PositionedWritesLandWhereTheyArePlaced)
{
    const std::string large(200000, 'L');  // larger than the output buffer
    ProductFile stack;
    ASSERT_TRUE(stack.open("tz1_stack"));
    std::ostream& out = stack.stream();
    out.seekp(10);
    out << "ab";
    EXPECT_EQ(out.tellp(), std::streampos(12));
    out.seekp(100);
    out.write(large.data(), static_cast<std::streamsize>(large.size()));
    out.seekp(0);
    out << "start";
    out.seekp(12);
    out << "c";
    ASSERT_TRUE(out);
    ASSERT_TRUE(stack.commit());

    // Seeks past the end leave null bytes: 100 nulls with "start" at 0 and "abc" at 10, then the
    // 200000 Ls written at 100; the "c" goes into bytes written earlier.
    std::string expected(100, '\0');
    expected.replace(0, 5, "start");
    expected.replace(10, 3, "abc");
    EXPECT_EQ(get("tz1_stack"), expected + large);
}

TEST_F(ProductFileTest, TemporaryFilesOfOtherWritersAreLeftAlone)
{
    // One left by a killed run whose process id has come round again, and
    // one of a writer of the same product at the same time.
    ProductFile first;
    // first is neither committed nor discarded before second commits, so its temporary stands for
    // a leftover.
    ASSERT_TRUE(first.open("tz1_3"));
    const std::string leftover = first.temporaryName();
    first.stream() << "left by a killed run";
    ASSERT_TRUE(first.stream().flush());

    ProductFile second;
    ASSERT_TRUE(second.open("tz1_3"));
    EXPECT_NE(second.temporaryName(), leftover);
    second.stream() << "complete";
    ASSERT_TRUE(second.commit());
    EXPECT_EQ(get("tz1_3"), "complete");
    EXPECT_EQ(get(leftover), "left by a killed run");
    EXPECT_EQ(names(), (Names{"tz1_3", leftover}));
}

}  // namespace
