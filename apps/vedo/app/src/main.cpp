// kx71r-term: the program. It takes no command-line options.
#include "kx71r/shell/window.hpp"
#include "vedo/app.hpp"

int main() {
    // Ended here rather than by returning: the command tasks' threads may
    // still run, and must not meet destroyed globals.
    kx71r::shell::end_process(vedo::process_entry());
}
