#pragma once
// The files a user can pick that a picture program must survive, each with what must happen:
// refused with a reason, or loaded at a given size. Shared by the tests of the command-line tool
// and of the window, so both are held to the same table.
#include <string>
#include <vector>

#include "picture/temp_dir.h"

namespace fixtures {

struct BadInput {
  std::string name;     // the case, for messages
  std::string path;     // the file (or directory) to open
  bool loads = false;   // true: it must load at width x height
  int width = 0, height = 0;
  std::string reason;   // when refused: a part of the message that says why
  std::string warning{};  // when it loads: a part of the warning it must give ("" for none)
  bool needsUnprivilegedUser = false;  // the case only means something for a user who is not root
  bool hostile = false;  // a crafted file whose header claims far more than it holds
};

// Writes every case's file into `dir`. Pictures are written by Qt's image writers or byte by byte.
std::vector<BadInput> MakeBadInputs(const TempDir& dir);

// The command that runs a program as an unprivileged user, when this process is root and such a
// user exists ("setpriv ... "), or "" when not needed or not possible.
std::string UnprivilegedPrefix();

}  // namespace fixtures
