// Prints the name of the engine copy a process on this CPU would pick, out
// of every copy in the list; run at configure time for KTVAD_ENGINE_ONLY=auto.
#include "engine_copies.h"
#include "engine_cpu.h"

#include <stdio.h>

int main() {
#define KTVAD_COPY_NAME(prefix, name) name,
    const char * const names[] = {KTVAD_ENGINE_COPIES(KTVAD_COPY_NAME)};
    const int copy = ktvad::engine_cpu::newest_runnable(names, (int)(sizeof names / sizeof names[0]));
    if (copy < 0) {
        return 1;
    }
    printf("%s", names[copy]);
    return 0;
}
