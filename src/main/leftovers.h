// What saves cut short by a kill leave behind, removed when the daemon starts.
#pragma once

namespace tarvenix::main {

// Removes, in every folder the program saves files into, the temporary copies and folders
// that no process holds any more: the home, data, static, themes, persona and each agent's
// persona and scripts folders, and the folder of the start-up entry. Never fails; what
// cannot be removed stays for the next start.
void remove_save_leftovers();

}  // namespace tarvenix::main
