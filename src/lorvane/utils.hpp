// The text helpers of utils.cpp that other sources call from C++.
#pragma once

#include "lorvane.hpp"

namespace lorvane {

// Whether `text` is a str holding a form feed.
bool holds_form_feed(py::handle text);

// `remove_intent_of_text(text)` for a str, except that a form feed neither ends a line nor is
// stripped: it stays where the text has it.
py::object dedent_keeping_form_feeds(py::handle text);

}  // namespace lorvane
