// The one thing the preview adds to a page: a script, appended after the
// page's last byte, that waits on the preview for a saved change and then
// reloads the page. The page before it is byte for byte what the site
// sends.
#pragma once

#include <string>
#include <string_view>

namespace tplcheck {

// Where the script asks. The answer comes when the files have changed
// since the state `since` names, or after a while without a change; its
// body is the state now, and a state other than the page's own means
// "reload".
inline constexpr std::string_view kChangesPath = "/.tplcheck/changes";

// How the script element begins; nothing of the site's own begins so.
inline constexpr std::string_view kReloadMarker = "<script data-tplcheck=\"reload\">";

// The script element for a page made at state `state` (digits and dots).
inline std::string ReloadScript(std::string_view state) {
  std::string s(kReloadMarker);
  s += "(function () {\n  var state = \"";
  s += state;
  s += "\";\n  function wait() {\n    fetch(\"";
  s += kChangesPath;
  s += R"(?since=" + state, {cache: "no-store"})
      .then(function (r) { if (!r.ok) throw r.status; return r.text(); })
      .then(function (now) { if (now !== state) location.reload(); else wait(); },
            function () { setTimeout(wait, 1000); });
  }
  wait();
})();
</script>
)";
  return s;
}

}  // namespace tplcheck
