/*
 * Copies the process arguments into strings and hands them to dispatch with the standard streams;
 * its result becomes the exit code.
 */
#include <iostream>
#include <string>
#include <vector>

#include "velmo_desktop/cli.hpp"

int velmo_desktop::main(int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return dispatch(args, std::cout, std::cerr);
}

int main(int argc, char** argv) {
    return velmo_desktop::main(argc, argv);
}
