// Basic auth figures of the exporter: how long a wrong password takes for
// a listed name and for a name not listed (which must not tell them
// apart), and how long a right password from one address waits while
// another address floods the exporter with wrong ones.
#pragma once

#include <string>

/// Prints the figures of `exporter`, run in the scratch folder `dir` with
/// one user at bcrypt cost 10. False when the right password was refused.
bool RunAuthFigures(const std::string& exporter, const std::string& dir);
