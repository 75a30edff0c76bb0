// The templates a service renders, parsed once when the service is made: the
// built-in pages and service script, and the operator's install and test
// scripts loaded at start-up.
#pragma once

#include "templating/template.h"
#include "util/result.h"

namespace kilnyard {

struct ScriptTemplates;

// A template that did not parse keeps its error: every request for it is
// answered as that failure asks, the way it was when it was parsed per
// request.
struct TemplateSet {
  Result<Template> index;    // "index.html"
  Result<Template> build;    // "build.html"
  Result<Template> history;  // "history.html"
  Result<Template> install;  // "install.sh"
  Result<Template> test;     // "test.sh"
  Result<Template> service;  // "service"
};

// Parse the built-in texts and the loaded `scripts`.
TemplateSet ParseTemplateSet(const ScriptTemplates& scripts);

}  // namespace kilnyard
