#include <windows.h>

#include "core/thread_name.h"
#include "core/windows_text.h"

namespace quorval::core {

void name_this_thread(std::string_view name) {
  // Windows keeps the whole name (debuggers and crash dumps show it). The call is looked up, not
  // linked: the toolchain's headers predate it, and a system without it simply keeps no name.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set) return;
  if (auto wide = windows::to_wide(name)) (void)set(::GetCurrentThread(), wide->c_str());
}

}  // namespace quorval::core
