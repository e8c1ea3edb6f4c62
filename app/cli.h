#pragma once

namespace tabrix {

int runCli(int argc, char** argv);

}  // namespace tabrix
