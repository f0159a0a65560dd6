#pragma once
// The one failure type of the program runtime: a diagnostic with a stable code and a text.
//
// Codes callers test:
//   "P_RUN_NOT_FOUND"     reconnect: no run with that owner scope and id
//   "P_RUN_CONFLICT"      start: a run with that owner scope and id exists already
// Further codes:
//   "P_RUN_CORRUPT"       the stored run of that id is unreadable (torn or altered file)
//   "P_INVOCATION_INVALID" start: the invocation fails its own validate()
//   "P_STORE_FAILED"      the run directory could not be read or written
//   "P_STORE_LOCKED"      another live runtime holds the run directory
//   "P_RUNTIME_STOPPED"   wait() on a run whose runtime was destroyed before the run ended
//   "P_RUN_FINISHED"      a hand-driven change of a run that has ended already

#include <stdexcept>
#include <string>

namespace zelvatro::program {

struct ProgramDiagnostic {
    std::string code;
    std::string message;
};

class ProgramDiagnosticError : public std::runtime_error {
public:
    // what() is "<code>: <message>".
    explicit ProgramDiagnosticError(ProgramDiagnostic diagnostic);
    ProgramDiagnosticError(std::string code, std::string message);
    const ProgramDiagnostic& diagnostic() const noexcept { return diagnostic_; }

private:
    ProgramDiagnostic diagnostic_;
};

}  // namespace zelvatro::program
