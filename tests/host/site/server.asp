<%= Server.URLEncode("a b&c/é") %>|<%= Server.HTMLEncode("<a href=\"x\">&</a>") %>|<%= Server.MapPath("/inc/part.inc").slice(-13) %>|<%= Server.ScriptTimeout %>
