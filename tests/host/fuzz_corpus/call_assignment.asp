<% Application("a") = 1; Response.Cookies("c")("k") = "v"; x[i](1) += /=/.test(s) ? 1 : 2; %>
<%= f(1) %>