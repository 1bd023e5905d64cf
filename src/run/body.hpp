// The job run when the module is imported: rename-copies every source image whose
// MD5 equals that of a reference image, with its annotation, under the reference stem.
#pragma once

#include "host/ops.hpp"
#include "module/state.hpp"

namespace velquist::run {

// Every variable of the run is a module attribute, read back through ns at each use.
// step holds the line of the step being executed when a failure leaves it.
void body(const host::Namespace& ns, const Module_state& state, host::Step& step);

}  // namespace velquist::run
