<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>VornePanel</name>
    <message>
        <source>VORNE 监看</source>
        <translation>VORNE Monitor</translation>
    </message>
    <message>
        <source>剪辑软件</source>
        <translation>Editor</translation>
    </message>
    <message>
        <source>请选择</source>
        <translation>Choose…</translation>
    </message>
    <message>
        <source>影片源 </source>
        <translation>Source </translation>
    </message>
    <message>
        <source>在平板浏览器中打开</source>
        <translation>Open in the tablet's browser</translation>
    </message>
    <message>
        <source>证书指纹 </source>
        <translation>Certificate fingerprint </translation>
    </message>
    <message>
        <source>打开录屏权限</source>
        <translation>Open screen recording settings</translation>
    </message>
    <message>
        <source>iPad 自动发现并连接</source>
        <translation>The iPad finds and connects by itself</translation>
    </message>
    <message>
        <source>自动发现不可用 · 在 iPad 输入地址连接</source>
        <translation>Discovery is off · type the address on the iPad</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>开发版</source>
        <translation>development build</translation>
    </message>
</context>
</TS>
