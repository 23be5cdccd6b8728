// The one entry point behind the page's command bridge.
//
// `handle_command` takes a command name and its arguments (a JSON object as
// text) and either answers it or says it is not one of the 21 commands. A
// missing argument or one of the wrong JSON type ends the command before
// anything changes. "state" answers the status view; every other command
// answers null once it has started its work (the page sees the outcome at
// its next poll), except that work this build cannot do at all is an error
// that says so.
//
// Main thread only, one call at a time; returns quickly: blocking work goes
// to App's worker threads and the ports.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "velmo_desktop/app.hpp"

namespace velmo_desktop {

struct CommandReply {
    enum class Outcome {
        Ok,            // `json` holds the result
        NotFound,      // not one of the commands
        BadArgument,   // an argument missing or of the wrong type; nothing changed
        MissingState,  // App is not registered yet
        Failed,        // the command cannot run in this build
    };
    Outcome outcome = Outcome::Ok;
    std::string json;   // Ok: the result ("null" or the state record)
    std::string error;  // otherwise: the text for the caller
};

// The registered state the handler looks up on each call.
struct CommandContext {
    std::shared_ptr<App> app;
};

CommandReply handle_command(const CommandContext& context, std::string_view name,
                            std::string_view args_json);

}  // namespace velmo_desktop
