<%@ Language="JScript" %><%
// Each header a page sets, with a vertical tab (or another control
// character) in its value: refused; the same with a tab or plain text: set.
function attempt(name, set) {
  try { set(); Response.Write(name + "=set;"); } catch (e) { Response.Write(name + "=refused;"); }
}
var vt = String.fromCharCode(11), esc = String.fromCharCode(27), del = String.fromCharCode(127);
attempt("addheader-vt", function () { Response.AddHeader("X-A", "a" + vt + "b"); });
attempt("addheader-esc", function () { Response.AddHeader("X-A", "a" + esc + "b"); });
attempt("addheader-del", function () { Response.AddHeader("X-A", "a" + del + "b"); });
attempt("contenttype-vt", function () { Response.ContentType = "text/plain" + vt; });
attempt("charset-vt", function () { Response.Charset = "utf-8" + vt; });
attempt("cachecontrol-vt", function () { Response.CacheControl = "private" + vt; });
attempt("cookie-path-vt", function () { Response.Cookies("c").Path = "/a" + vt; });
attempt("cookie-domain-vt", function () { Response.Cookies("c").Domain = "example.com" + vt; });
attempt("addheader-tab", function () { Response.AddHeader("X-Tab", "a\tb"); });
attempt("addheader-plain", function () { Response.AddHeader("X-Plain", "plain value"); });
attempt("cachecontrol-plain", function () { Response.CacheControl = "private"; });
attempt("cookie-path-plain", function () { Response.Cookies("c").Path = "/a"; });
if (Request.QueryString("redirect") == "vt") {
  attempt("redirect-vt", function () { Response.Redirect("/x" + vt + "y"); });
}
%>
