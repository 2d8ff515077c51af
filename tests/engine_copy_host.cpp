// Runs the jfk sample through the public interface on one copy of the engine
// and checks the document and which copy did the work.
//
//   ktvad_engine_copy_host run NAME       pick copy NAME first (exit 77 if
//                                            this CPU cannot run it)
//   ktvad_engine_copy_host auto EXPECTED  let the library pick; it must
//                                            pick EXPECTED
//
// KTVAD_TEST_MODEL and KTVAD_TEST_JFK_WAV name the model and the sample.
// Exit 0 when everything matches, 1 on a mismatch, 2 on bad usage.
#include "ktvad.h"
#include "test_support.h"

#include "engine/engine.h"

#include <stdio.h>
#include <string.h>

#include <string>

using namespace ktvad;

namespace {

int fail(const std::string & what) {
    fprintf(stderr, "FAIL: %s\n", what.c_str());
    return 1;
}

}   // namespace

int main(int argc, char ** argv) {
    if (argc != 3 || (strcmp(argv[1], "run") != 0 && strcmp(argv[1], "auto") != 0)) {
        fprintf(stderr, "usage: %s run NAME | auto EXPECTED\n", argv[0]);
        return 2;
    }
    const bool forced = strcmp(argv[1], "run") == 0;
    const std::string expected = argv[2];

    if (forced) {
        if (!engine_select_copy(expected.c_str())) {
            printf("this CPU cannot run the %s copy; skipped\n", expected.c_str());
            return 77;
        }
    } else {
        // Copies the CPU cannot run are refused and leave the choice open.
        const std::string oldest = engine_copy_name(0);
        for (int i = 1; expected == oldest && i < engine_copy_count(); ++i) {
            if (engine_select_copy(engine_copy_name(i))) {
                return fail(std::string("picking ") + engine_copy_name(i) + " was allowed on a CPU the library gives " +
                            oldest);
            }
        }
    }
    if (engine_select_copy("no-such-copy")) {
        return fail("an unknown copy name was accepted");
    }

    if (ktvad_load(ktvad_test::model_path().c_str()) != 0) {
        return fail(std::string("ktvad_load: ") + ktvad_last_error());
    }
    const ktvad_test::document doc(ktvad_segments_file(ktvad_test::jfk_wav_path().c_str()));
    ktvad_unload();

    const std::string in_use = engine_copy_in_use();
    int status = 0;
    if (in_use != expected) {
        status = fail("copy in use is " + in_use + ", expected " + expected);
    }
    if (ktvad_test::text_of(doc) != ktvad_test::jfk_document) {
        status = fail("jfk document on the " + in_use + " copy:\n  " + ktvad_test::text_of(doc) + "\nexpected:\n  " +
                      ktvad_test::jfk_document);
    }
    // The copy stays for the life of the process.
    for (int i = 0; i < engine_copy_count(); ++i) {
        const char * copy = engine_copy_name(i);
        if (in_use != copy && engine_select_copy(copy)) {
            status = fail(std::string("switching to ") + copy + " after use was allowed");
        }
    }
    if (status == 0) {
        printf("%s copy: jfk document as expected\n", in_use.c_str());
    }
    return status;
}
