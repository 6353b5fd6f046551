// The program's own entry chain around the page it carries. Kept apart from
// the rest of start-up: only an executable that carries a page (and so
// defines carried_page) links it; test programs start through
// process_entry_with instead.
#include "vedo/app.hpp"

namespace vedo {

int process_entry() noexcept { return process_entry_with(&bin_main); }

void bin_main() { run_app(); }

void run_app() { run_app_with(StartOptions{carried_page(), {}, {}}); }

}  // namespace vedo
