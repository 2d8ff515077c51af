// The worker count follows the processors this process may use: its
// affinity mask, narrowed here in the process itself, and on Linux a cgroup
// v2 CPU quota, read from files laid out here as the kernel lays them out.
#include "ktvad_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

using namespace ktvad;
using namespace ktvad_test;

namespace {

TEST(VadThreadCount, ProcessorCountCappedAtEightAndFourWhenUnknown) {
    // A count of zero or less means unknown and gives 4. Otherwise the result is the smaller of
    // the count and 8, with 7, 8 and 9 placed around the cap.
    const struct {
        int32_t reported;
        int threads;
    } cases[] = {
        {INT32_MIN, 4}, {-1, 4}, {0, 4}, {1, 1},  {2, 2},  {4, 4},
        {7, 7},         {8, 8},  {9, 8}, {16, 8}, {32, 8}, {INT32_MAX, 8},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(vad_thread_count(c.reported), c.threads) << "reported " << c.reported;
    }
}

TEST(CpuMaxLimit, QuotaOverPeriodRoundedUpAndNoneForMaxOrDamage) {
    // The text is a quota and a period, and the limit is their quotient rounded up: 50000 / 20000
    // = 2.5 gives 3, and 1000 / 100000 gives 1, not 0. The value -1 stands for no limit. The huge
    // quota has to be clamped, since cut down to 32 bits it would become -1 and read as no limit.
    // Spacing is strict: a leading, doubled or missing field separator makes the line count as
    // damaged.
    const struct {
        const char * text;
        int32_t limit;
    } cases[] = {
        {"max 100000\n", -1},     {"max 100000", -1},        {"max\n", -1},
        {"100000 100000\n", 1},   {"100001 100000\n", 2},    {"150000 100000\n", 2},
        {"200000 100000\n", 2},   {"1000 100000\n", 1},   // the smallest quota the kernel takes
        {"50000 20000\n", 3},     {"1600000 100000\n", 16},  {"18446744073709551615 1\n", INT32_MAX},
        {"0 100000\n", -1},       {"100000 0\n", -1},        {"100000\n", -1},
        {"100000 \n", -1},        {"-100000 100000\n", -1},  {" 100000 100000\n", -1},
        {"100000  100000\n", -1}, {"100000 100000 5\n", -1}, {"", -1},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(cpu_max_limit(c.text), c.limit) << "\"" << c.text << "\"";
    }
}

#if !defined(_WIN32)

TEST(ParseCgroup2Mount, FindsTheUnifiedHierarchyAndWhereItIsMounted) {
    // What counts is the file system type after the lone dash. The word cgroup2 as the source of a
    // tmpfs or in a mount point does not qualify, and a line lacking fields before the dash is
    // refused. The kernel writes a space in a path as \040, which has to come back as a real
    // space.
    const struct {
        const char * line;
        bool cgroup2;
        const char * root;
        const char * mount_point;
    } cases[] = {
        {"30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate", true,
         "/", "/sys/fs/cgroup"},
        {"46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw", true, "/", "/sys/fs/cgroup/unified"},
        {"812 811 0:30 /docker/3f2a /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw", true, "/docker/3f2a",
         "/sys/fs/cgroup"},
        {"50 36 0:42 / /mnt/my\\040groups rw - cgroup2 none rw", true, "/", "/mnt/my groups"},
        {"37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu", false, "", ""},
        {"36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs cgroup2 rw,mode=755", false, "", ""},
        {"36 27 0:32 / /cgroup2 rw,relatime - tmpfs tmpfs rw", false, "", ""},
        {"46 36 0:42 / - cgroup2 cgroup2 rw", false, "", ""},
        {"- cgroup2 cgroup2 rw", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto & c : cases) {
        // Prefilled so that a call returning true without writing its results fails the
        // comparisons. The function takes one size for both buffers, so they must be equally large
        // or the smaller size must be passed.
        char root[64] = "unchanged", mount_point[64] = "unchanged";
        ASSERT_EQ(parse_cgroup2_mount(c.line, root, mount_point, sizeof mount_point), c.cgroup2) << c.line;
        if (c.cgroup2) {
            EXPECT_STREQ(root, c.root) << c.line;
            EXPECT_STREQ(mount_point, c.mount_point) << c.line;
        }
    }
    // A mount point longer than the space for it is refused, not cut.
    char root[64], mount_point[16];
    // The path needs 23 bytes with its terminator and has 16. Cut to fit, it would read
    // /sys/fs/cgroup/, which is a different directory, and quotas would be looked up in the wrong
    // place.
    EXPECT_FALSE(parse_cgroup2_mount("46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw", root, mount_point,
                                     sizeof mount_point));
}

TEST(CgroupCpuLimit, TheLeastQuotaOfTheGroupAndEveryGroupAboveIt) {
    struct file {
        const char * dir;   // under the mount point
        const char * cpu_max;
    };
    // Each level's quota is rounded up and the smallest one wins: 400000 gives 4 and 250000 gives
    // 3 at a period of 100000, so the limit is 3. A level with max, a damaged file or no file at
    // all does not take part. In the last case the quota belongs to a, which is not above /b, so
    // it must not count.
    const struct {
        const char * what;
        std::vector<file> files;
        const char * group;
        int32_t limit;
    } cases[] = {
        {"no cpu.max anywhere", {}, "/a/b", -1},
        {"no quota at any level", {{"", "max 100000\n"}, {"a", "max 100000\n"}, {"a/b", "max 100000\n"}}, "/a/b", -1},
        {"the group's own quota", {{"a", "max 100000\n"}, {"a/b", "150000 100000\n"}}, "/a/b", 2},
        {"a parent's quota", {{"a", "300000 100000\n"}, {"a/b", "max 100000\n"}}, "/a/b", 3},
        {"the lesser of two", {{"a", "400000 100000\n"}, {"a/b", "250000 100000\n"}}, "/a/b", 3},
        {"the lesser of two, above", {{"a", "100000 100000\n"}, {"a/b", "250000 100000\n"}}, "/a/b", 1},
        {"at the mount point", {{"", "200000 100000\n"}, {"a", "max 100000\n"}}, "/a", 2},
        {"the root group", {{"", "500000 100000\n"}}, "/", 5},
        {"a trailing slash", {{"a/b", "150000 100000\n"}}, "/a/b/", 2},
        {"a damaged file counts as none", {{"a", "200000 100000\n"}, {"a/b", "lots\n"}}, "/a/b", 2},
        {"no group above the mount point", {{"a", "200000 100000\n"}}, "/b", -1},
    };
    for (const auto & c : cases) {
        temp_dir root("cgroup");
        // Both levels exist even in cases that write no file there, so what is missing is cpu.max
        // and not the directory.
        std::filesystem::create_directories(root.file("a/b"));
        for (const file & f : c.files) {
            const std::string dir = f.dir[0] == '\0' ? root.path() : root.file(f.dir);
            const std::string text = f.cpu_max;
            // write() takes a name relative to the temporary directory, so the root's own path is
            // cut off again; at the mount point that leaves just /cpu.max.
            root.write(dir.substr(root.path().size()) + "/cpu.max", std::vector<uint8_t>(text.begin(), text.end()));
        }
        EXPECT_EQ(cgroup_cpu_limit(root.path().c_str(), c.group), c.limit) << c.what;
    }
}

// The first n processors of mask, or an empty set if it has fewer.
cpu_set_t first_processors(const cpu_set_t & mask, int n) {
    cpu_set_t out;
    CPU_ZERO(&out);
    for (int cpu = 0; cpu < CPU_SETSIZE && n > 0; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            CPU_SET(cpu, &out);
            --n;
        }
    }
    // If the mask ran out before n reached 0, the empty set makes the count comparison in
    // narrow_to fail, so a test never runs with fewer processors than it asked for.
    return n == 0 ? out : cpu_set_t{};
}

class UsableProcessors : public ::testing::Test {
protected:
    // Keeps the mask the process started with; narrow_to picks from it and TearDown puts it back.
    void SetUp() override { ASSERT_EQ(sched_getaffinity(0, sizeof mask_, &mask_), 0); }
    void TearDown() override {
        ktvad_unload();
        // Affinity outlives the test within this process, so without the restore later tests would
        // run on the narrowed set.
        EXPECT_EQ(sched_setaffinity(0, sizeof mask_, &mask_), 0);
    }
    bool narrow_to(int n) {
        // Selects from the saved mask, not the current one, so narrow_to(2) still works after
        // narrow_to(1).
        const cpu_set_t narrow = first_processors(mask_, n);
        return CPU_COUNT(&narrow) == n && sched_setaffinity(0, sizeof narrow, &narrow) == 0;
    }
    int processors_allowed() const { return CPU_COUNT(&mask_); }

private:
    cpu_set_t mask_;
};

#else

// The Windows counterpart offers the same members, so the tests below are written once for both
// platforms.
class UsableProcessors : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &mask_, &system_mask_)); }
    void TearDown() override {
        ktvad_unload();
        EXPECT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), mask_));
    }
    bool narrow_to(int n) {
        DWORD_PTR narrow = 0;
        // Each step clears the lowest set bit of rest after the body has copied that bit to
        // narrow. With mask 1011 in binary and n = 2 the result is 0011.
        for (DWORD_PTR rest = mask_; rest != 0 && n > 0; rest &= rest - 1, --n) {
            narrow |= rest & (~rest + 1);
        }
        // n stays above 0 when the mask has too few bits, and the affinity is then left untouched.
        return n == 0 && SetProcessAffinityMask(GetCurrentProcess(), narrow);
    }
    int processors_allowed() const {
        int n = 0;
        // Clearing the lowest set bit until none is left takes one round per allowed processor.
        for (DWORD_PTR rest = mask_; rest != 0; rest &= rest - 1) {
            ++n;
        }
        return n;
    }

private:
    DWORD_PTR mask_ = 0, system_mask_ = 0;
};

#endif

// Loads with ktvad_load and returns the worker count of the loaded model.
int workers_of_a_load() {
    if (ktvad_load(model_path().c_str()) != 0) {
        ADD_FAILURE() << ktvad_last_error();
        // No expected count is negative, so the caller's comparison fails too.
        return -1;
    }
    // loaded_model_threads takes the lock as its argument, so the count is read while the model
    // lock is held.
    model_lock lock;
    return loaded_model_threads(lock);
}

TEST_F(UsableProcessors, OneAndTwoProcessorsGiveOneAndTwoWorkers) {
    // A CPU quota of one processor leaves one whatever the mask.
    const int32_t all = usable_processor_count();
    ASSERT_TRUE(narrow_to(1));
    EXPECT_EQ(usable_processor_count(), 1);
    EXPECT_EQ(workers_of_a_load(), 1);
    if (processors_allowed() < 2) {
        GTEST_SKIP() << "one processor allowed: two cannot be tried";
    }
    ASSERT_TRUE(narrow_to(2));
    // With eight processors but a quota of one, all is 1 and stays 1 under a mask of two; without
    // such a quota the mask decides and gives 2.
    EXPECT_EQ(usable_processor_count(), all < 2 ? all : 2);
    EXPECT_EQ(workers_of_a_load(), all < 2 ? all : 2);
}

TEST_F(UsableProcessors, AtMostThoseAllowedAndAtMostEightWorkers) {
    const int32_t n = usable_processor_count();
    EXPECT_GE(n, 1);
    // Compared as an upper bound only, because a CPU quota may bring the count below the size of
    // the mask.
    EXPECT_LE(n, processors_allowed());
    EXPECT_EQ(workers_of_a_load(), n < 8 ? n : 8);
    // Read again at each load: a narrower mask later gives fewer.
    ASSERT_TRUE(narrow_to(1));
    EXPECT_EQ(workers_of_a_load(), 1);
}

}   // namespace
