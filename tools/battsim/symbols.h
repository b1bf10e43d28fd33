// The name of a function in the simulator's process from its address, for naming the
// driver's threads by their start routines. The dynamic linker knows only exported
// symbols; the driver module exports just its stream entry points, so for the rest the
// module file's own symbol table (.symtab, kept in every build that is not stripped) is
// read once and searched. Names are demangled ("BatteryPollThread(void*)").
#pragma once

#include <string>

namespace battsim {

// "" when the address lies in no function either table names.
std::string FunctionName(const void* address);

}  // namespace battsim
