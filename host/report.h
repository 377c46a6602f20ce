// tamrix-host report: one day of a logged table drawn as an SVG chart, read
// with our own MySQL client.
#pragma once

namespace tamrix::host {

/// The report command; argv holds what follows "report". Returns the exit code.
int Report(int argc, char** argv);

}  // namespace tamrix::host
