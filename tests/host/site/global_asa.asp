<%@ Language="JScript" %><%= Application("asa-starts") %>|<%= Application("asa-helper") %>|<%= typeof helperOnlyHere %>
