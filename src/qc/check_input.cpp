/*
 * Maps each up-mix outcome to its fixed word by visiting the variant with one lambda per
 * alternative; no lambda is a catch-all, so an alternative added without its own word stops the
 * build.
 */
#include "qc/check_input.hpp"

#include "core/overloaded.hpp"

namespace tavik {

std::string_view authenticity_status_word(const AuthenticityOutcome& outcome) {
    return std::visit(Overloaded{
                              [](const AuthenticityNotRequested&) { return std::string_view("not_requested"); },
                              [](const AuthenticityFailed&) { return std::string_view("failed"); },
                              [](const AuthenticityNotMeasured&) { return std::string_view("not_measured"); },
                              [](const AuthenticityResult&) { return std::string_view("measured"); },
                      },
                      outcome);
}

}  // namespace tavik
