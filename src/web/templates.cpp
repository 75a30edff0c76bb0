#include "web/templates.h"

namespace kilnyard {

// The slug goes through pathescape: branch names may hold '#', ';', quotes or
// "$(...)", which must neither break the URL nor run on the installing host.
const std::string_view k_default_install_tpl = R"(#!/bin/sh
# Installs build {{.Build.ID}} of {{.RepoName}} on a host run by OpenRC.
# It installs three things:
#   - the configuration at /etc/{{.RepoName}}/config.json
#   - the executable into /usr/local/bin/
#   - the service script into /etc/init.d/{{.RepoName}}
# then enables and starts the service. Update the configuration afterwards.

mkdir -p /etc/{{.RepoName}}/
curl -s "https://{{.ServerHost}}/artifacts/{{pathescape .Build.Slug}}/{{.RepoName}}-linux-amd64" -o /usr/local/bin/{{.RepoName}}-tmp
chmod +x /usr/local/bin/{{.RepoName}}-tmp
curl -s "https://{{.ServerHost}}/service-script" -o /etc/init.d/{{.RepoName}}
chmod +x /etc/init.d/{{.RepoName}}
rc-service {{.RepoName}} stop
mv /usr/local/bin/{{.RepoName}} /usr/local/bin/{{.RepoName}}.bak
mv /usr/local/bin/{{.RepoName}}-tmp /usr/local/bin/{{.RepoName}}
rc-update add {{.RepoName}}
rc-service {{.RepoName}} start

echo "edit the configuration at /etc/{{.RepoName}}/config.json"
echo "then restart the service: service {{.RepoName}} restart"
echo ""
echo "provision this host with any dependencies that the software requires"
echo ""

# On a host that runs this server itself:
#   - set the Git URL of the project to build (RepoLocator in the configuration),
#   - add to that project a Makefile with the target "kilnyard-artifacts",
#   - trigger builds with a GET request to /build?branch=main&token=TOKEN
)";

const std::string_view k_default_test_tpl = R"(#!/bin/sh
# The build under test is installed with no special setup, exactly as a user
# would install it with the install script. Shortcomings of the setup are to
# be fixed in the install script, not here.
curl -s "https://{{.ServerHost}}/install.sh?id={{.Build.ID}}" | sh

# The tests for the artifact follow. This is the part expected to be
# customised per repository. Open questions: testing different artifacts,
# testing in the target environment, collecting and reporting results.
{{range .TestCommands}}{{.}}
{{end}}
)";

const std::string_view service_tpl = R"(#!/sbin/openrc-run

name="{{.RepoName}}"
command="/usr/local/bin/{{.RepoName}}"
command_args="start --config /etc/{{.RepoName}}/config.json"
command_background=true
output_log=/var/log/{{.RepoName}}-out.log
error_log=/var/log/{{.RepoName}}-out.err
pidfile="/run/{{.RepoName}}.pid"

depend() {
	need net
}
)";

}  // namespace kilnyard
