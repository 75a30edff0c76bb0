/*
 * Parses the six templates of a service into one set: four from built-in texts, and install.sh and
 * test.sh from the scripts handed in.
 */
#include "web/template_set.h"

#include "web/service.h"
#include "web/templates.h"

namespace kilnyard {

TemplateSet ParseTemplateSet(const ScriptTemplates& scripts) {
  // The initialisers are positional and must keep the member order of TemplateSet. The members
  // share one type, so swapping two of them would still compile and serve the wrong template.
  return TemplateSet{
      ParseTemplate("index.html", index_tpl),     ParseTemplate("build.html", build_tpl),
      ParseTemplate("history.html", history_tpl), ParseTemplate("install.sh", scripts.install),
      ParseTemplate("test.sh", scripts.test),     ParseTemplate("service", service_tpl),
  };
}

}  // namespace kilnyard
