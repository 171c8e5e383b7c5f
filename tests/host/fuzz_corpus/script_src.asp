<%@ LANGUAGE="JScript" LCID=1031 %>
<script language="JScript" runat="server" src="a.inc"></script>
<SCRIPT RUNAT=server SRC="/self.inc"></SCRIPT><%= 1 %>
