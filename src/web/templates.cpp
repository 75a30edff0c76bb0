/*
 * Holds, as constants without logic of their own, the texts of the three pages, the install and
 * test scripts and the OpenRC service script. Names in braces are looked up on the record being
 * rendered, so renaming a field there means changing it here too. The texts depend on each other
 * through URLs: index rows link to a build's page and scripts, the test script downloads and runs
 * the install script of the same build, and the install script fetches the artifacts, the signing
 * key and the service script from the server. The build page's script also fetches its own page
 * again to update itself.
 */
#include "web/templates.h"

namespace kilnyard {

// Every value lands HTML-escaped; slugs in links are percent-encoded per path
// segment first, so branches like "feat#1" or "a&b" still give working links.
const std::string_view index_tpl = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kilnyard-index</title>
</head>
<body>
<table style="overflow-wrap: anywhere">
<tr><td>Repo name</td><td>{{.Repo}}</td></tr>
<tr><td>URL</td><td>{{.URL}}</td></tr>
<tr><td>Cut a build from main:</td><td><a href="/build?branch=main">GET https://{{.ServerHost}}/build?branch=main</a></td></tr>
<tr><td>Cut a build from other-branch:</td><td>GET https://{{.ServerHost}}/build?branch=other-branch&amp;token=TOKEN</td></tr>
<tr><td>Current time:</td><td id="curr-time">{{shorttime .CurrTime}}</td></tr>
</table>
<div style="height: 20px"></div>
<a href="/">refresh</a>
<div style="overflow-x: auto">
<table style="white-space: nowrap">
<tr><th>Status</th><th>Build Created</th><th>Branch</th><th>Commit</th><th>Commit Time</th><th>Actions</th></tr>
{{- range .Log}}
<tr>
{{- $s := .GetStatusCode}}{{$q := index $.Queued (print .ID)}}{{$mark := "running"}}
{{- if eq $s 0}}{{$mark = "success"}}{{else if eq $s 1}}{{$mark = "failure"}}{{else if $q}}{{$mark = "queued"}}{{end}}
<td><svg width="16" height="16" role="img" aria-label="{{$mark}}"><title>{{$mark}}</title><circle cx="8" cy="8" r="4" stroke-width="3"
{{- if eq $s 0}} fill="green" stroke="green"
{{- else if eq $s 1}} fill="red" stroke="red"
{{- else if $q}} fill="white" stroke="gray" stroke-dasharray="2 2"
{{- else}} fill="white" stroke="black"{{end}}/></svg>{{with $q}} queued #{{.}}{{end}}</td>
<td>{{shorttime .CreatedAt}}</td>
<td>{{.Branch}}</td>
<td><a href="/build/{{.ID}}">{{.ShortSHA}}</a></td>
<td>{{with .Commit}}{{shorttime .Time}}{{end}}</td>
<td><a href="/artifacts/{{pathescape .Slug}}">artifacts</a> <a href="/install.sh?id={{.ID}}">install.sh</a> <a href="/test.sh?id={{.ID}}">test.sh</a></td>
</tr>
{{- end}}
</table>
{{- with .Older}}
<p><a href="/?before={{.}}">older builds</a></p>{{end}}
</div>
<script>
setInterval(function () {
  document.getElementById("curr-time").textContent = new Date().toISOString();
}, 1000);
</script>
<footer><small>kilnyard {{.Version}} | <a href="/history">history</a></small></footer>
</body>
</html>
)";

// StoppedAt decides the page's form: without it come the Cancel form and the script, with it the
// Rebuild form and no script. When the log stream ends or fails, the script fetches the page
// again, copies the inside of "facts" and drops "cancel" if the new page lacks it, so those ids
// must stay the same in markup and script. Following is measured before text is added, because
// adding it raises scrollHeight: at height 2000 in an 800 window, a scrollTop of 1192 or more
// follows. The stream option holds back a character split between two chunks until its rest
// arrives.
const std::string_view build_tpl = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kilnyard-build</title>
<link rel="stylesheet" href="css/style.css">
<style>
.output { background: #444; padding: 10px; overflow-x: auto; }
code { color: white; white-space: pre; }
td + td { overflow-wrap: anywhere; }
</style>
</head>
<body>
<a href="/">return to index</a>
<table id="facts">
<tr><td>Commit:</td><td>{{with .Commit}}{{.Hash}}{{end}}</td></tr>
<tr><td></td><td>{{with .Commit}}{{.Author}}{{end}}</td></tr>
<tr><td></td><td>{{with .Commit}}{{.Message}}{{end}}</td></tr>
<tr><td>Branch:</td><td>{{.Branch}}</td></tr>
<tr><td>Slug:</td><td>{{.Slug}}</td></tr>
<tr><td>StartedAt:</td><td>{{.StartedAt}}</td></tr>
<tr><td>StoppedAt:</td><td>{{.StoppedAt}}</td></tr>
<tr><td>Duration:</td><td>{{.Duration}}</td></tr>
<tr><td>Build Exit Status: </td><td>{{.StatusCode}}</td></tr>
{{with .ForgeStatusPosted}}<tr><td>Forge status:</td><td>{{.}}</td></tr>
{{end}}<tr><td>State:</td><td>{{if .StoppedAt}}ended{{else if .QueuePosition}}queued, #{{.QueuePosition}} in line{{else if .StartedAt}}running{{else}}starting{{end}}</td></tr>
{{- with .RebuildOf}}
<tr><td>Rebuild:</td><td><a href="/build/{{.}}">rebuild of build {{.}}</a></td></tr>
{{- end}}
{{- with .ReproductionOf}}
<tr><td>Reproduction:</td><td><a href="/build/{{.}}">reproduction of build {{.}}</a></td></tr>
{{- end}}
{{- with .Reproducible}}
<tr><td>Reproducible:</td><td>{{if $.Differs}}no, these differ:{{range $.Differs}} {{.}}{{end}}{{else}}reproducible{{end}}</td></tr>
{{- end}}
{{- with .Kept}}
<tr><td>Kept:</td><td>pinned: its artifacts stay</td></tr>
{{- end}}
{{if .ArtifactsExpired}}<tr><td>Artifacts:</td><td>artifacts expired</td></tr>{{else}}<tr><td><a href="/artifacts/{{pathescape .Slug}}">artifacts</a></td><td>{{if .StoppedAt}}<a href="/artifacts/{{pathescape .Slug}}/provenance.json">provenance</a>{{end}}</td></tr>{{end}}
</table>
{{- if not .StoppedAt}}
<form id="cancel" method="post" action="/build/{{.ID}}/cancel">
<label>Token <input type="password" name="token" autocomplete="off" required></label>
<button type="submit">Cancel</button>
</form>
{{- else}}
<form id="rebuild" method="post" action="/build/{{.ID}}/rebuild">
<label>Token <input type="password" name="token" autocomplete="off" required></label>
<button type="submit">Rebuild</button>
<button type="submit" formaction="/build/{{.ID}}/reproduce">Check it reproduces</button>
</form>
{{- end}}
<div class="output"><code id="output" data-log="/build/{{.ID}}/log">{{.Stdout}}</code></div>
{{- if not .StoppedAt}}
<script>
// Output as make prints it, then the final facts once the build has ended.
(function () {
  var box = document.getElementById("output");
  var root = document.documentElement;
  var decoder = new TextDecoder();
  function refresh() {
    fetch(location.href).then(function (res) { return res.text(); }).then(function (html) {
      var page = new DOMParser().parseFromString(html, "text/html");
      document.getElementById("facts").innerHTML = page.getElementById("facts").innerHTML;
      var form = document.getElementById("cancel");
      if (form && !page.getElementById("cancel")) form.remove();
    });
  }
  fetch(box.dataset.log).then(function (res) {
    var reader = res.body.getReader();
    function pump() {
      return reader.read().then(function (chunk) {
        if (chunk.done) return refresh();
        var following = root.scrollTop + root.clientHeight >= root.scrollHeight - 8;
        box.appendChild(document.createTextNode(decoder.decode(chunk.value, {stream: true})));
        if (following) root.scrollTop = root.scrollHeight;
        return pump();
      });
    }
    return pump();
  }).catch(refresh);
})();
</script>
{{- end}}
</body>
</html>
)";

// The chart's viewBox and axis positions match ChartArea (web/history.h);
// every coordinate comes computed, so the template only places things. The
// dots take the colours of the index page's status marks.
const std::string_view history_tpl = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kilnyard-history</title>
<style>
body { font-family: sans-serif; }
h2 { overflow-wrap: anywhere; }
.chart { display: block; width: 100%; max-width: 960px; height: auto; }
.chart text { font-size: 11px; fill: #444; }
.chart .grid { stroke: #ddd; stroke-width: 1; }
.chart circle { stroke-width: 2; }
.chart .success { fill: green; stroke: green; }
.chart .failure { fill: red; stroke: red; }
.chart .cancelled { fill: white; stroke: gray; }
td { padding: 0 8px 0 0; }
</style>
</head>
<body>
<a href="/">return to index</a>{{if .Branch}} | <a href="/history">all branches</a>{{end}}
<h1>Build history{{with .Branch}} of {{.}}{{end}}</h1>
<p>Builds started in the last 90 days that have ended. Dots: green success, red failure, white cancelled or interrupted.</p>
{{- range .Branches}}
<section>
<h2><a href="/history?branch={{urlquery .Name}}">{{.Name}}</a></h2>
<p>Success rate: {{.SuccessRate}} of {{len .Points}} builds. Median duration: {{.Median}}.</p>
<svg class="chart" viewBox="0 0 720 200" role="img" aria-label="durations of the builds of {{.Name}}">
{{- range .Ticks}}
<line class="grid" x1="64" x2="712" y1="{{.Y}}" y2="{{.Y}}"/><text x="58" y="{{.Y}}" dy="4" text-anchor="end">{{.Label}}</text>
{{- end}}
<text x="80" y="192">{{shorttime .From}}</text><text x="696" y="192" text-anchor="end">{{shorttime .To}}</text>
{{- range .Points}}
<a href="/build/{{.ID}}"><title>build {{.ID}}: {{.Status}}, {{.Took}}</title><circle class="{{.Outcome}}" cx="{{.X}}" cy="{{.Y}}" r="4"/></a>
{{- end}}
</svg>
<table>
<tr><th>Slowest</th><th>Started</th><th>Duration</th><th>Status</th></tr>
{{- range .Slowest}}
<tr><td><a href="/build/{{.ID}}">build {{.ID}}</a></td><td>{{shorttime .StartedAt}}</td><td>{{.Took}}</td><td>{{.Status}}</td></tr>
{{- end}}
</table>
</section>
{{- else}}
<p>No builds{{with .Branch}} for {{.}}{{end}} in the last 90 days.</p>
{{- end}}
<footer><small>kilnyard {{.Version}}</small></footer>
</body>
</html>
)";

// The slug goes through pathescape: branch names may hold '#', ';', quotes or
// "$(...)", which must neither break the URL nor run on the installing host.
// The script fails safe: it refuses a build that failed or still runs,
// downloads everything, checks the signature of SHA256SUMS (when the server
// signs, or the host pins a key) and the executable against SHA256SUMS
// before it touches the installed service, and puts the old executable back
// if the new one does not start. The signing key is pinned on the first
// install (trust on first use) unless the operator provisioned the file.
const std::string_view k_default_install_tpl = R"(#!/bin/sh
# Installs build {{.Build.ID}} of {{.RepoName}} on a host run by OpenRC.
# It installs three things:
#   - the configuration at /etc/{{.RepoName}}/config.json
#   - the executable into /usr/local/bin/
#   - the service script into /etc/init.d/{{.RepoName}}
# then enables and starts the service. Update the configuration afterwards.
# Whatever goes wrong, the host keeps the executable and service it had.
# Builds are checked against the signing key pinned in
# /etc/{{.RepoName}}/allowed_signers: the one the server states on the first
# install, unless that file was put there beforehand.
set -eu
{{if not .Build.StoppedAt}}echo "build {{.Build.ID}} is still running: not installed" >&2
exit 1
{{else if ne .Build.StatusCode 0}}echo "build {{.Build.ID}} failed (exit status {{.Build.StatusCode}}): not installed" >&2
exit 1
{{end}}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
artifacts="https://{{.ServerHost}}/artifacts/{{pathescape .Build.Slug}}"
curl -fsS ${KILNYARD_AUTH:+-H "Authorization: $KILNYARD_AUTH"} "$artifacts/{{.RepoName}}-linux-amd64" -o "$tmp/{{.RepoName}}-linux-amd64"
curl -fsS ${KILNYARD_AUTH:+-H "Authorization: $KILNYARD_AUTH"} "$artifacts/SHA256SUMS" -o "$tmp/SHA256SUMS"
if ! grep -E "^[0-9a-f]{64}  {{.RepoName}}-linux-amd64\$" "$tmp/SHA256SUMS" > "$tmp/checksum"; then
  echo "build {{.Build.ID}} lists no checksum for {{.RepoName}}-linux-amd64: not installed" >&2
  exit 1
fi
signers=/etc/{{.RepoName}}/allowed_signers
pin=
if [ -e "$signers" ] || {{if .Signs}}true{{else}}false{{end}}; then
  if ! command -v ssh-keygen > /dev/null 2>&1; then
    echo "checking the signature of build {{.Build.ID}} needs ssh-keygen (package openssh-client): not installed" >&2
    exit 1
  fi
  if ! curl -fsS ${KILNYARD_AUTH:+-H "Authorization: $KILNYARD_AUTH"} "$artifacts/SHA256SUMS.sig" -o "$tmp/SHA256SUMS.sig"; then
    echo "build {{.Build.ID}} has no signature, and this host installs only builds signed by the key in $signers: not installed" >&2
    exit 1
  fi
  curl -fsS ${KILNYARD_AUTH:+-H "Authorization: $KILNYARD_AUTH"} "https://{{.ServerHost}}/signing-key" -o "$tmp/signing-key" || : > "$tmp/signing-key"
  grep -o 'ssh-ed25519 [A-Za-z0-9+/=]*' "$tmp/signing-key" > "$tmp/served.pub" || true
  served=$(ssh-keygen -l -f "$tmp/served.pub" 2> /dev/null | cut -d ' ' -f 2) || served=none
  if [ -e "$signers" ]; then
    cp "$signers" "$tmp/allowed_signers"
  else
    cp "$tmp/signing-key" "$tmp/allowed_signers"
    pin=1
  fi
  principal=$(ssh-keygen -Y find-principals -f "$tmp/allowed_signers" -s "$tmp/SHA256SUMS.sig" 2> /dev/null | head -n 1) || principal=
  if [ -z "$principal" ] || ! ssh-keygen -Y verify -f "$tmp/allowed_signers" -I "$principal" -n kilnyard-artifacts -s "$tmp/SHA256SUMS.sig" < "$tmp/SHA256SUMS" > "$tmp/verify" 2>&1; then
    grep -o 'ssh-ed25519 [A-Za-z0-9+/=]*' "$tmp/allowed_signers" > "$tmp/trusted.pub" || true
    trusted=$(ssh-keygen -l -f "$tmp/trusted.pub" 2> /dev/null | cut -d ' ' -f 2 | tr '\n' ' ') || trusted=
    echo "build {{.Build.ID}}: the signature of SHA256SUMS does not verify with the key this host trusts: not installed" >&2
    echo "  trusted in $signers: ${trusted:-none}" >&2
    echo "  stated by the server: ${served:-none}" >&2
    exit 1
  fi
  echo "build {{.Build.ID}}: SHA256SUMS signed by $principal"
fi
(cd "$tmp" && sha256sum -c checksum)
curl -fsS ${KILNYARD_AUTH:+-H "Authorization: $KILNYARD_AUTH"} "https://{{.ServerHost}}/service-script" -o "$tmp/service"

mkdir -p /etc/{{.RepoName}}/ /etc/init.d
if [ -n "$pin" ]; then
  cp "$tmp/signing-key" "$signers"
  echo "pinned the server's signing key $served in $signers: trusted on first use"
fi
cp "$tmp/{{.RepoName}}-linux-amd64" /usr/local/bin/{{.RepoName}}-tmp
chmod +x /usr/local/bin/{{.RepoName}}-tmp
cp "$tmp/service" /etc/init.d/{{.RepoName}}-tmp
chmod +x /etc/init.d/{{.RepoName}}-tmp
if [ -e /etc/init.d/{{.RepoName}} ]; then
  rc-service {{.RepoName}} stop
fi
if [ -e /usr/local/bin/{{.RepoName}} ]; then
  mv /usr/local/bin/{{.RepoName}} /usr/local/bin/{{.RepoName}}.bak
fi
mv /usr/local/bin/{{.RepoName}}-tmp /usr/local/bin/{{.RepoName}}
mv /etc/init.d/{{.RepoName}}-tmp /etc/init.d/{{.RepoName}}
rc-update add {{.RepoName}}
if ! rc-service {{.RepoName}} start; then
  if [ -e /usr/local/bin/{{.RepoName}}.bak ]; then
    mv /usr/local/bin/{{.RepoName}}.bak /usr/local/bin/{{.RepoName}}
    rc-service {{.RepoName}} start || true
  fi
  echo "build {{.Build.ID}} did not start: the previous executable is back" >&2
  exit 1
fi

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

// Downloaded to a file first: piped into sh, a failed download would go
// unnoticed (dash has no pipefail).
const std::string_view k_default_test_tpl = R"(#!/bin/sh
# The build under test is installed with no special setup, exactly as a user
# would install it with the install script. Shortcomings of the setup are to
# be fixed in the install script, not here.
set -eu
install_sh=$(mktemp)
trap 'rm -f "$install_sh"' EXIT
curl -fsS ${KILNYARD_AUTH:+-H "Authorization: $KILNYARD_AUTH"} "https://{{.ServerHost}}/install.sh?id={{.Build.ID}}" -o "$install_sh"
sh "$install_sh"

# The tests for the artifact follow, stopping at the first that fails. This
# is the part expected to be customised per repository. Open questions:
# testing different artifacts, testing in the target environment, collecting
# and reporting results.
{{range .TestCommands}}{{.}}
{{end}}
)";

// These paths must agree with those the default install script writes. With RepoName "demo", that
// script puts the executable at /usr/local/bin/demo, this text at /etc/init.d/demo, and names
// /etc/demo/config.json as the configuration, which command_args passes to the program. OpenRC
// needs the pidfile because of command_background: it puts the process in the background itself,
// records its ID there and finds it by that file when the service is stopped. "need net" has the
// network service started first. The first line must stay first, as it names the interpreter.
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
