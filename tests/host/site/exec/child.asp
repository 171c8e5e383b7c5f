<%@ Language="JScript" %><% var mine = "child"; %>child sees q=<%= Request.QueryString("q") %> mine=<%= mine %> outer=<%= typeof outerOnly %>
