// Prints the name of the engine copy a process on this CPU would pick, out
// of every copy in the list; run at configure time for KTVAD_ENGINE_ONLY=auto.
#include "cpu.h"
#include "engine_copies.h"

#include <stdio.h>

int main() {
#define KTVAD_COPY_NAME(prefix, name, required) name,
    const char * const names[] = {KTVAD_ENGINE_COPIES(KTVAD_COPY_NAME)};
#define KTVAD_COPY_REQUIRED(prefix, name, required) required,
    const uint64_t required[] = {KTVAD_ENGINE_COPIES(KTVAD_COPY_REQUIRED)};
    const int copy = ktvad::engine_cpu::newest_runnable(required, (int)(sizeof required / sizeof required[0]));
    if (copy < 0) {
        return 1;
    }
    printf("%s", names[copy]);
    return 0;
}
