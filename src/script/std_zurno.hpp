#pragma once
// std.zurno: the command-line verbs against the script's own runner. Each call sends one `command`
// request on its own connection (`rpc_call`) and resolves with the number of tasks acted on.
#include "script/engine.hpp"

namespace zurno::script {

JSValue build_zurno_module(Engine& e);

}  // namespace zurno::script
