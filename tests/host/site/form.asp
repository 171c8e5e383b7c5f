<%= Request.Form("name") %>|<%= Request.Form("multi").Count %>|<%= Request.Form("multi") %>|<%= Request("name") %>
