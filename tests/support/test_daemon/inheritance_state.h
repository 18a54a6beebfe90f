// What the test daemon took over from a parent daemon, as attributes of its
// state record: "ParentPid", "ParentAddress" (the parent's command address
// as the core answers it), "ParentHandle" ("none", "open", or "exited" once
// the parent's process handle is readable), "FamilySessionId",
// "CommandSocketPairs" (each pair "T<port>" with "U<port>" when it has a
// UDP socket, joined by ","), "InheritedSocks" (the count) and
// "InheritedSockPorts" (their ports, joined by ",").
#pragma once

namespace jovalin {
class Jovalin;
}

namespace quarlo {
class DaemonCore;
}

namespace quarlo_test {

void add_inheritance_state(quarlo::DaemonCore& core, jovalin::Jovalin& record);

}  // namespace quarlo_test
