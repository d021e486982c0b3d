// Linked into the programs that allocate through mimalloc (src/CMakeLists.txt), and only there.
#include <cstdlib>

#include <mimalloc.h>

namespace {

// mimalloc hands freed pages back to the system 25 ms after they were freed, and freed segments
// 500 ms after. A full build lasts a few tenths of a second and frees most of what it allocates
// as it goes (packed documents once archived, an archive's pieces once written), so with the
// delays nearly everything it ever allocated was still resident at its end: its peak memory
// grew by half. Given back at once, the peak stays near what is live. An option named in the
// environment (MIMALLOC_DECOMMIT_DELAY, MIMALLOC_SEGMENT_DECOMMIT_DELAY) still wins.
struct AllocatorOptions
{
    AllocatorOptions()
    {
        if (!std::getenv("MIMALLOC_DECOMMIT_DELAY"))
            mi_option_set(mi_option_decommit_delay, 0);
        if (!std::getenv("MIMALLOC_SEGMENT_DECOMMIT_DELAY"))
            mi_option_set(mi_option_segment_decommit_delay, 0);
    }
};

// Before any other static object of the program, so before its first thread.
[[maybe_unused]] const AllocatorOptions allocatorOptions __attribute__((init_priority(101)));

} // namespace
