<%@ Language="JScript" %>
<% var c = Request.Cookies("dict"), p = Request.Cookies("plain"), m = Request.Cookies("none"); %>
dict=[<%= c %>] type1=[<%= c("type1") %>] TYPE2=[<%= Request.Cookies("dict")("TYPE2") %>] item=[<%= c.Item("type1") %>]
keys=[<%= c.HasKeys %>|<%= c.Count %>|<%= c.Key(2) %>|<%= c(2) %>]
plain=[<%= p %>|<%= p.HasKeys %>|<%= p.Count %>|<%= p("x") %>]
missing=[<%= m %>|<%= m.HasKeys %>|<%= m.Count %>|<%= m("x") %>]
request=[<%= Request("dict")("type1") %>]
