// The shell's interfaces under the backend's own names: the backend answers
// through them but owns none of them.
#pragma once

#include "kx71r/shell/app.hpp"

namespace vedo {

using kx71r::shell::AppHandle;
using kx71r::shell::dump_compact;
using kx71r::shell::Invocation;
using kx71r::shell::Json;
using kx71r::shell::Resolver;

}  // namespace vedo
